/*
 * Two small lifecycle state machines. DefaultSession turns connection events into Actions through
 * its Phase. ReportCycle decides at each wake-up whether to publish data, publish births or end,
 * letting pick_complete choose among the ready causes with a draw the caller supplies.
 */
#include "lifecycle/default.hpp"

#include "lib/pick_complete.hpp"

namespace radaz_ivozo::lifecycle {

using Phase = DefaultSession::Phase;

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Connecting: return "Connecting";
    case Phase::Connected: return "Connected";
    case Phase::Paused: return "Paused";
    case Phase::Reconnecting: return "Reconnecting";
    case Phase::Ended: return "Ended";
  }
  return "?";
}

Action DefaultSession::connack(bool accepted) {
  if (phase_ == Phase::Ended) return Action::None;
  if (!accepted) {
    phase_ = Phase::Ended;
    return Action::Fail;
  }
  phase_ = Phase::Connected;
  ever_connected_ = true;
  return Action::Subscribe;
}

Action DefaultSession::connection_lost() {
  switch (phase_) {
    case Phase::Ended:
      return Action::None;
    case Phase::Connecting:
      // Only a loss before the first CONNACK is fatal. Reconnecting falls to the default branch
      // and pauses again.
      phase_ = Phase::Ended;
      return Action::Fail;
    default:
      phase_ = Phase::Paused;
      return Action::Pause;
  }
}

Action DefaultSession::pause_over() {
  if (phase_ != Phase::Paused) return Action::None;
  phase_ = Phase::Reconnecting;
  return Action::Connect;
}

Action DefaultSession::command() { return phase_ == Phase::Connected ? Action::PublishBirths : Action::Ignore; }

Action DefaultSession::stop() {
  if (phase_ == Phase::Ended) return Action::None;
  phase_ = Phase::Ended;
  return Action::End;
}

void ReportCycle::rebirth() {
  if (ended_) return;
  rebirth_ = true;
  // Outside a wait, birth_next_ is set, so the next wake offers births and blocks data. During a
  // wait, rebirth_ alone lets births compete with data in the draw.
  if (!waiting_) birth_next_ = true;
}

Action ReportCycle::wake(bool interval_over, bool stopping, std::size_t draw) {
  if (ended_) return Action::None;
  // A birth owed from before this wait goes first: only the stop may still win over it.
  switch (pick_complete({interval_over && !birth_next_, rebirth_ || birth_next_, stopping}, draw)) {
    case 0:
      waiting_ = false;
      // The request lost the draw: it is served before the next data.
      if (rebirth_) birth_next_ = true;
      return Action::PublishData;
    case 1:
      waiting_ = false;
      return Action::PublishBirths;
    case 2:
      waiting_ = false;
      return Action::End;
    // pick_complete returns 3 when no cause is set, so a wake with nothing ready changes no state.
    default:
      return Action::None;
  }
}

// Clears both flags. Until this runs, every wake keeps the birth option open.
void ReportCycle::serve_birth() {
  rebirth_ = false;
  birth_next_ = false;
}

void ReportCycle::start() { waiting_ = true; }

void ReportCycle::end() {
  ended_ = true;
  waiting_ = false;
}

}  // namespace radaz_ivozo::lifecycle
