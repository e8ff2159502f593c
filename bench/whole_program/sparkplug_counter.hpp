#pragma once

// A subscriber on spBv1.0/# that counts what the broker delivers, by message type, with the
// observer's count-only path (no decoding beyond the metric count). It speaks MQTT 3.1.1
// over a plain socket and reads in large chunks, so that it is never what limits the broker.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "observe/observer.hpp"


struct Counts {
  std::uint64_t payloads = 0;  // every message
  std::uint64_t data = 0;      // NDATA + DDATA
  std::uint64_t data_metrics = 0;
  std::uint64_t births = 0;    // NBIRTH + DBIRTH, repeated ones included
  std::uint64_t deaths = 0;    // NDEATH
  std::uint64_t bytes = 0;
};

class SparkplugCounter {
 public:
  SparkplugCounter(const std::string& host, int port);
  ~SparkplugCounter();
  bool connected() const { return subscribed_.load(); }

  Counts counts() const;
  // Distinct entities (node or node/device) that published a birth.
  std::size_t entities_born() const;

 private:
  void read_loop();
  void on_publish(std::string_view topic, const std::uint8_t* payload, std::size_t size);

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mutex_;
  radaz_ivozo::observe::Observer observer_{radaz_ivozo::observe::Settings{.count_only = true}};
  std::set<std::string> born_;
};
