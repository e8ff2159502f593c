#pragma once

// A throw-away mosquitto for tests: its own generated configuration, a free port on
// 127.0.0.1, started and stopped by its process id. Every wait is bounded; a broker that
// cannot start throws std::runtime_error (a broken test set-up, not a test result).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {

class MosquittoBroker {
 public:
  // Starts a broker on `port`, or on a free port when it is 0. `extra_config` lines are
  // appended to the generated configuration (for example "max_keepalive 5").
  explicit MosquittoBroker(std::uint16_t port = 0, std::string extra_config = {});
  ~MosquittoBroker();  // stops the broker and removes its files
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Starts the stopped broker again on the same port.
  void start();
  // SIGTERM, then SIGKILL if it has not ended within the bound. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5'000));
  // What the broker wrote to its standard output and error (its log), for failure messages.
  std::string log() const;

 private:
  bool try_start();
  std::uint16_t port_ = 0;
  bool fixed_port_ = false;
  std::string extra_config_;
  TempDir dir_{"redodod-mosquitto"};
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool wait_until_accepting(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace radaz_ivozo::test_support
