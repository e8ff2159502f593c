#pragma once

// What a primary host application says about itself on its STATE topic, and which of its
// messages are current.

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "lib/error.hpp"

namespace radaz_ivozo::sparkplug3 {

struct HostState {
  bool online = false;
  std::int64_t timestamp = 0;  // UTC milliseconds, as the host stamped it
  friend bool operator==(const HostState&, const HostState&) = default;
};

// A STATE payload: a UTF-8 JSON object with "online" (a boolean) and "timestamp" (a
// non-negative integer). Other keys are ignored (later drafts add some); anything else,
// an empty payload included, is an error saying what is wrong.
std::expected<HostState, Error> parse_host_state(std::string_view payload);

// The newest STATE timestamp seen from the primary host, for the whole process: every node
// sees the same messages in the same order, and one of them that reconnects must not take
// a retained message older than what another node already acted on. Safe from any thread.
class HostClock {
 public:
  // Whether a message stamped `timestamp` is current (not older than the newest seen); a
  // current one becomes the newest.
  bool accept(std::int64_t timestamp);

 private:
  std::atomic<std::int64_t> newest_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace radaz_ivozo::sparkplug3
