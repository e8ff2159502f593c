/*
 * Wraps a libmosquitto MQTT 5 client whose network loop runs on the library's own thread. The
 * callbacks run on that thread; they record the CONNACK code, acknowledged subscription and
 * publish ids, and received messages under `mutex_`, then wake `changed_`. Each blocking method
 * waits on `changed_` until its record appears or its timeout passes, and then throws or returns
 * what has arrived. The constructor returns only after a successful CONNACK. subscribe and publish
 * find their acknowledgement by the message id the library assigned.
 */
#include "support/mosquitto_observer.hpp"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace radaz_ivozo::test_support {

namespace {

void initialise_library() {
  static std::once_flag once;
  // The library is initialised once per process, however many observers are made and from whatever
  // threads.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string next_client_id() {
  static std::atomic<int> counter{0};
  // The process id plus a counter keeps client ids distinct between observers and between test
  // processes sharing one broker.
  return "redodod-observer-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

MosquittoObserver::MosquittoObserver(std::uint16_t port, std::string client_id, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  initialise_library();
  if (client_id.empty()) client_id = next_client_id();
  // `this` is the user data that every static callback casts back, so the object must outlive the
  // client; true asks for a clean session.
  client_ = mosquitto_new(client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  // Set before connecting, since the protocol version takes effect at connect.
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(client_, &MosquittoObserver::on_connect);
  mosquitto_subscribe_v5_callback_set(client_, &MosquittoObserver::on_subscribe);
  mosquitto_publish_v5_callback_set(client_, &MosquittoObserver::on_publish);
  mosquitto_message_v5_callback_set(client_, &MosquittoObserver::on_message);
  int rc = mosquitto_connect_bind_v5(client_, "127.0.0.1", port, 60, nullptr, nullptr);
  // The loop thread is started only after the connect call succeeded.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client_);
    throw std::runtime_error("observer cannot connect: " + std::string(mosquitto_strerror(rc)));
  }
  std::unique_lock lock(mutex_);
  // connect_result_ stays -1 until a CONNACK arrives, so a timeout reports -1 and a refusal
  // reports its nonzero code. The lock is released first because the loop thread's callbacks take
  // the same mutex, and loop_stop waits for that thread.
  if (!changed_.wait_for(lock, timeout_, [&] { return connect_result_ != -1; }) || connect_result_ != 0) {
    int result = connect_result_;
    lock.unlock();
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
    throw std::runtime_error("observer not connected (CONNACK " + std::to_string(result) + ")");
  }
}

MosquittoObserver::~MosquittoObserver() {
  // Not forced: a loop thread cancelled while it holds the client's lock leaves it locked.
  // After the disconnect the loop ends by itself.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MosquittoObserver::subscribe(const std::string& filter, int qos, int options) {
  int mid = 0;
  // The library sets mid to the id that the SUBACK will carry.
  int rc = mosquitto_subscribe_v5(client_, &mid, filter.c_str(), qos, options, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("observer subscribe: " + std::string(mosquitto_strerror(rc)));
  // The lock is taken after sending, but a SUBACK that has already come is in the list, so it is
  // not missed.
  std::unique_lock lock(mutex_);
  auto acknowledged = [&] {
    return std::find(acknowledged_subscriptions_.begin(), acknowledged_subscriptions_.end(), mid) !=
           acknowledged_subscriptions_.end();
  };
  if (!changed_.wait_for(lock, timeout_, acknowledged)) throw std::runtime_error("observer: no SUBACK for " + filter);
}

void MosquittoObserver::publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos,
                                bool retain) {
  int mid = 0;
  int rc = mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                retain, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("observer publish: " + std::string(mosquitto_strerror(rc)));
  std::unique_lock lock(mutex_);
  auto done = [&] { return std::find(published_.begin(), published_.end(), mid) != published_.end(); };
  // on_publish fires once the library has finished with the message at its QoS, so this call
  // blocks until then or throws after timeout_.
  if (!changed_.wait_for(lock, timeout_, done)) throw std::runtime_error("observer: publish on " + topic + " not sent");
}

void MosquittoObserver::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  publish(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()), qos, retain);
}

std::vector<ReceivedMessage> MosquittoObserver::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns whatever has arrived, even fewer than `count` on timeout; callers check the size.
  changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  return messages_;
}

std::vector<ReceivedMessage> MosquittoObserver::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool MosquittoObserver::wait_for(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with the lock held, once before the first wait and again on each wake-up.
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

namespace {

// Matches by exact topic equality, not by wildcard filter.
std::size_t on_topic(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
  return std::size_t(std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.topic == topic; }));
}

}  // namespace

std::size_t MosquittoObserver::count(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  return on_topic(messages_, topic);
}

bool MosquittoObserver::wait_for_topic(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::vector<ReceivedMessage>& messages) { return on_topic(messages, topic) >= count; },
                  timeout);
}

// Runs on the loop thread; rc is the CONNACK result, which the constructor needs to be 0.
void MosquittoObserver::on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* observer = static_cast<MosquittoObserver*>(self);
  std::lock_guard lock(observer->mutex_);
  observer->connect_result_ = rc;
  observer->changed_.notify_all();
}

void MosquittoObserver::on_subscribe(mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
  auto* observer = static_cast<MosquittoObserver*>(self);
  std::lock_guard lock(observer->mutex_);
  observer->acknowledged_subscriptions_.push_back(mid);
  observer->changed_.notify_all();
}

void MosquittoObserver::on_publish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
  auto* observer = static_cast<MosquittoObserver*>(self);
  std::lock_guard lock(observer->mutex_);
  observer->published_.push_back(mid);
  observer->changed_.notify_all();
}

void MosquittoObserver::on_message(mosquitto*, void* self, const mosquitto_message* message,
                                   const mosquitto_property*) {
  auto* observer = static_cast<MosquittoObserver*>(self);
  ReceivedMessage received;
  received.topic = message->topic;
  const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
  // The payload is copied, since the library's message buffer does not outlive the callback.
  received.payload.assign(bytes, bytes + message->payloadlen);
  received.qos = message->qos;
  received.retain = message->retain;
  // Two stamps: a steady one for intervals between arrivals, and wall-clock milliseconds since the
  // epoch.
  received.arrived = std::chrono::steady_clock::now();
  received.received_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The message is built before locking, so the lock covers only the append and the wake-up.
  std::lock_guard lock(observer->mutex_);
  observer->messages_.push_back(std::move(received));
  observer->changed_.notify_all();
}

}  // namespace radaz_ivozo::test_support
