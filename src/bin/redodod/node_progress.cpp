#include "node_progress.hpp"

#include <string>

#include "lib/output.hpp"
#include "stats/counters.hpp"

namespace radaz_ivozo::redodod {

void NodeProgress::connection_accepted(bool announce) {
  if (announce) print_line("successfully connected");
  stats::connected(!ever_connected_);
  ever_connected_ = true;
  up_ = true;
}

void NodeProgress::connection_lost(const Error& error) {
  print_line("poll message error: " + error.to_line());
  if (up_) stats::disconnected();
  up_ = false;
}

void NodeProgress::subscribed(std::string_view filter, std::uint8_t code, bool name_refused) {
  if (code <= 2) {
    print_line("subscribe success: " + std::string(filter) + ", qos: " + std::to_string(code));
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

}  // namespace radaz_ivozo::redodod
