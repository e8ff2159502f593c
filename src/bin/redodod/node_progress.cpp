/*
 * Turns a node's connection, subscription and publish events into progress lines and run counters
 * through the stats functions. Two flags persist between calls: one so that stats::connected
 * learns whether this is the node's first accepted connection, and one that marks the connection
 * as up.
 */
#include "node_progress.hpp"

#include <string>
#include <utility>

#include "lib/output.hpp"
#include "mqtt/packets.hpp"
#include "stats/counters.hpp"

namespace radaz_ivozo::redodod {

void NodeProgress::connection_accepted(bool announce) {
  if (announce) print_line("successfully connected");
  // The argument is true only on the first accepted CONNACK of the node's life, because
  // ever_connected_ is set just after.
  stats::connected(!ever_connected_);
  ever_connected_ = true;
  up_ = true;
}

void NodeProgress::connection_lost(const Error& error) {
  print_line("poll message error: " + error.to_line());
  // After a loss, each further failed attempt still prints a line but is not counted again until a
  // connection is accepted.
  if (up_) stats::disconnected();
  up_ = false;
}

void NodeProgress::subscribed(std::string_view filter, mqtt::ReasonCode code, bool name_refused) {
  // Granted QoS 0, 1 or 2.
  if (std::to_underlying(code) <= 2) {
    print_line("subscribe success: " + std::string(filter) + ", qos: " + std::to_string(std::to_underlying(code)));
  } else if (name_refused) {
    print_line("subscribe failed: " + std::string(filter) + ": " + mqtt::reason_code_name(code));
  } else {
    print_line(std::string("subscribe failed: ") + mqtt::reason_code_name(code));
  }
}

void NodeProgress::published(const fake_spb::NodeDeviceFaker& faker, bool birth, std::size_t bytes) {
  using stats::Message;
  const bool node = faker.is_node();
  // A node's birth carries the two node-control metrics besides the schema's.
  stats::published(node ? (birth ? Message::NBIRTH : Message::NDATA) : (birth ? Message::DBIRTH : Message::DDATA),
                   faker.metrics().size() + (birth && node ? 2 : 0), bytes);
}

void NodeProgress::rebirth() { stats::rebirth(); }
void NodeProgress::queue_full() { stats::queue_full(); }
void NodeProgress::send_error() { stats::send_error(); }

void NodeProgress::skipped(const mqtt::SkippedPublish& skipped) {
  const std::string& topic = skipped.publish.topic;
  // A topic that is not UTF-8 without NUL is replaced by fixed text rather than printed.
  print_line("skipped message on " + (mqtt::is_utf8_without_nul(topic) ? topic : std::string("a topic not UTF-8")) + ": " +
             mqtt::packet_too_large(skipped.packet_size, skipped.limit));
  stats::skipped();
}

}  // namespace radaz_ivozo::redodod
