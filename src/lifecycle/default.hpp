#pragma once

// The life of an edge node in the default mode as pure state machines: no I/O, no clock of
// their own (the engine says whether an interval is over and where a draw starts), so every
// rule can be tested with plain calls.
//
// The session (DefaultSession):
//   Connecting -> Connected (CONNACK accepted: subscribe to NCMD, births of every entity)
//   Connected -> Paused (connection lost: a fixed pause, what was queued stays queued)
//     -> Reconnecting (the pause is over: poll again) -> Connected (accepted)
//   Connected: every NCMD for the node asks every entity for a birth
//   A refused CONNACK ends the session with an error, and so does a connection error before
//   the first CONNACK: only a connection that once worked is worth reconnecting.
//
// The reports (ReportCycle), one cycle per entity (the node and each device):
//   waiting -> data when its interval is over, a birth when one is owed, the end when the
//   node stops; when more than one is complete at a wake-up, a draw decides, except that a
//   birth owed from before the wait goes before the data. A birth request is remembered until
//   the birth is built; several before that give one birth.

#include <cstddef>
#include <cstdint>

#include "lifecycle/action.hpp"

namespace radaz_ivozo::lifecycle {

class DefaultSession {
 public:
  enum class Phase { Connecting, Connected, Paused, Reconnecting, Ended };

  Phase phase() const { return phase_; }
  // Whether a CONNACK was ever accepted: the run's figures count the first connection apart.
  bool ever_connected() const { return ever_connected_; }

  // Subscribe (and births of every entity), or Fail.
  Action connack(bool accepted);
  // Fail before the first accepted CONNACK, else Pause.
  Action connection_lost();
  // Connect: the next poll makes a new connection.
  Action pause_over();
  // An NCMD for this node, whatever its payload: PublishBirths (of every entity).
  Action command();
  Action stop();

 private:
  Phase phase_ = Phase::Connecting;
  bool ever_connected_ = false;
};

// One entity's report cycle. One byte: the engine keeps it beside the entity's faker.
class ReportCycle {
 public:
  // Neither chosen for a message at a wake-up nor ended.
  bool waiting() const { return waiting_; }
  bool ended() const { return ended_; }
  // Owes a birth that goes before anything else: the engine must not sleep.
  bool birth_owed_now() const { return !ended_ && birth_next_; }

  // The node asks for births (an accepted connection, a command).
  void rebirth();
  // What the entity does at a wake-up: PublishData, PublishBirths, End or None (it keeps
  // waiting). `draw` in [0, 3): where the draw among data, birth and end starts.
  Action wake(bool interval_over, bool stopping, std::size_t draw);
  // Its birth is being built: the requests so far are served by it.
  void serve_birth();
  // Its payload is queued: a new cycle starts.
  void start();
  void end();

 private:
  // Asked for and not yet served.
  bool rebirth_ : 1 = false;
  // Asked for while the entity was not waiting, or lost the draw: the birth comes next.
  bool birth_next_ : 1 = false;
  bool waiting_ : 1 = true;
  bool ended_ : 1 = false;
};
static_assert(sizeof(ReportCycle) == 1, "an engine keeps one per entity");

const char* phase_name(DefaultSession::Phase phase);

}  // namespace radaz_ivozo::lifecycle
