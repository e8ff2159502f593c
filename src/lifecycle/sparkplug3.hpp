#pragma once

// The life of one Sparkplug 3.0 edge node as a pure state machine: which phase its session
// is in and what the node's engine must do next, event by event. No I/O, no clock of its
// own (times are given), so every change can be tested with plain calls.
//
//   Disconnected -> Connecting (CONNECT, will = NDEATH of this connection's bdSeq)
//     -> Subscribing (until every SUBACK is in)
//     -> WaitingForHost (only with a primary host, until it says it is online)
//     -> Born (NBIRTH and every DBIRTH queued as one block; DATA allowed)
//   Born -> RebirthHeld (a rebirth asked for too soon after the last births: DATA held)
//        -> Born (the births, once allowed)
//   Born/RebirthHeld -> Leaving (the primary host went offline: NDEATH and DISCONNECT)
//   any connected phase -> Disconnected on a lost connection; the reconnection waits a
//     backoff pause, or a short jitter after Leaving
//   Stop: from a born phase DDEATHs, NDEATH and DISCONNECT (Stopping until the connection
//     ends), from another connected phase NDEATH and DISCONNECT, otherwise at once Stopped.

#include <chrono>
#include <cstddef>

#include "lifecycle/action.hpp"

namespace radaz_ivozo::lifecycle {

class Sparkplug3Lifecycle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Disconnected, Connecting, Subscribing, WaitingForHost, Born, RebirthHeld, Leaving, Stopping, Stopped };

  // `subscriptions`: SUBACKs to wait for in every session (at least one). `primary_host`: whether births
  // wait for the host. `rebirth_spacing`: the least time from one birth block to a block
  // that a rebirth command asks for; requests in between are merged into one.
  Sparkplug3Lifecycle(std::size_t subscriptions, bool primary_host, Clock::duration rebirth_spacing);

  Phase phase() const { return phase_; }
  Clock::time_point rebirth_allowed_at() const { return last_births_ + rebirth_spacing_; }

  Action start();
  Action connack(bool accepted);
  Action suback(Clock::time_point now);
  // A current STATE message of the primary host (the caller drops stale ones).
  Action host_state(bool online, Clock::time_point now);
  Action rebirth_requested(Clock::time_point now);
  Action rebirth_due(Clock::time_point now);
  Action data_due();
  Action connection_lost();
  // The pause before the reconnection is over.
  Action pause_over();
  Action stop();

 private:
  Action births(Clock::time_point now);

  std::size_t subscriptions_;
  bool primary_host_;
  Clock::duration rebirth_spacing_;
  Phase phase_ = Phase::Disconnected;
  std::size_t subacks_ = 0;
  // The host said it is online before the last SUBACK was in.
  bool host_online_ = false;
  Clock::time_point last_births_{};
};

const char* phase_name(Sparkplug3Lifecycle::Phase phase);

}  // namespace radaz_ivozo::lifecycle
