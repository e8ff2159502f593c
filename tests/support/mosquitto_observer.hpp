#pragma once

// An independent MQTT 5 client (libmosquitto, with its own network thread) that tests use
// to watch what reaches a broker and to publish into it. Every wait is bounded; a failed
// connection or subscription throws std::runtime_error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace radaz_ivozo::test_support {

struct ReceivedMessage {
  std::string topic;
  std::vector<std::uint8_t> payload;
  int qos = 0;
  bool retain = false;
  std::int64_t received_ms = 0;  // the observer's system clock at arrival, UTC milliseconds
  // Arrival on the monotonic clock: what a test measures spans with. The system clock may be
  // stepped during a run (a fresh machine setting its time), which once ended a run early.
  std::chrono::steady_clock::time_point arrived;
};

class MosquittoObserver {
 public:
  // Connects to 127.0.0.1:`port` with MQTT 5 and a clean start.
  explicit MosquittoObserver(std::uint16_t port, std::string client_id = {},
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));
  ~MosquittoObserver();
  MosquittoObserver(const MosquittoObserver&) = delete;
  MosquittoObserver& operator=(const MosquittoObserver&) = delete;

  // Subscribes and waits for the SUBACK. `options`: MQTT 5 subscription options of
  // mqtt_protocol.h (MQTT_SUB_OPT_RETAIN_AS_PUBLISHED shows the retain flag as published).
  void subscribe(const std::string& filter, int qos = 0, int options = 0);
  // Publishes and waits until libmosquitto has handed the message over (for QoS 0: written).
  void publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos = 0, bool retain = false);
  void publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

  // Waits until at least `count` messages have arrived (or the timeout) and returns all of them.
  std::vector<ReceivedMessage> wait_for_messages(std::size_t count,
                                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));
  std::vector<ReceivedMessage> messages() const;
  // Waits until `done` holds of the messages so far, or the timeout; whether it held.
  // `done` runs under the observer's lock at every arrival: it should be quick.
  bool wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
  // Messages on `topic` so far, and a wait for at least `count` of them.
  std::size_t count(const std::string& topic) const;
  bool wait_for_topic(const std::string& topic, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

 private:
  static void on_connect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted, const mosquitto_property*);
  static void on_publish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*);

  mosquitto* client_ = nullptr;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int connect_result_ = -1;  // -1 while waiting
  std::vector<int> acknowledged_subscriptions_;
  std::vector<int> published_;
  std::vector<ReceivedMessage> messages_;
};

}  // namespace radaz_ivozo::test_support
