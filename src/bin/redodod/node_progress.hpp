#pragma once

// What an edge node prints of its connection and counts in the run's figures, the same
// whichever lifecycle drives it: one home for the progress lines and counting rules that
// both modes share.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fake_spb/faker.hpp"
#include "lib/error.hpp"
#include "mqtt/client.hpp"

namespace radaz_ivozo::redodod {

// Requests a node's client holds before a publish finds its queue full.
inline constexpr std::size_t kRequestQueueCapacity = 100;

template <typename Packet>
const Packet* incoming(const mqtt::Incoming& event) {
  return std::get_if<Packet>(&event);
}

class NodeProgress {
 public:
  // An accepted CONNACK. `announce`: print "successfully connected" (the default mode does so
  // for its first connection only).
  void connection_accepted(bool announce);
  // A connection error that the node survives.
  void connection_lost(const Error& error);
  // A SUBACK for `filter`. `name_refused`: a refusal names the filter too.
  void subscribed(std::string_view filter, mqtt::ReasonCode code, bool name_refused);
  // A birth or data payload of `bytes` queued for `faker`'s entity.
  static void published(const fake_spb::NodeDeviceFaker& faker, bool birth, std::size_t bytes);
  static void rebirth();
  static void queue_full();
  static void send_error();
  // An incoming PUBLISH over the client's limit was read and dropped: its line and count.
  static void skipped(const mqtt::SkippedPublish& skipped);

 private:
  bool ever_connected_ = false;
  // The run's figures count a lost connection once, not every failed attempt after it.
  bool up_ = false;
};

}  // namespace radaz_ivozo::redodod
