#include "lifecycle/default.hpp"

#include <algorithm>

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

std::size_t DefaultReports::waiting() const {
  return std::size_t(std::count_if(entities_.begin(), entities_.end(), [](const Entity& e) { return e.waiting; }));
}

bool DefaultReports::birth_owed_now() const {
  return std::any_of(entities_.begin(), entities_.end(), [](const Entity& e) { return !e.ended && e.birth_next; });
}

void DefaultReports::rebirth() {
  for (Entity& e : entities_) {
    if (e.ended) continue;
    e.rebirth = true;
    if (!e.waiting) e.birth_next = true;
  }
}

Action DefaultReports::wake(std::size_t i, bool interval_over, bool stopping, std::size_t draw) {
  Entity& e = entities_[i];
  if (e.ended) return Action::None;
  // A birth owed from before this wait goes first: only the stop may still win over it.
  switch (pick_complete({interval_over && !e.birth_next, e.rebirth || e.birth_next, stopping}, draw)) {
    case 0:
      e.waiting = false;
      // The request lost the draw: it is served before the next data.
      if (e.rebirth) e.birth_next = true;
      return Action::PublishData;
    case 1:
      e.waiting = false;
      return Action::PublishBirths;
    case 2:
      e.waiting = false;
      return Action::End;
    default:
      return Action::None;
  }
}

void DefaultReports::serve_birth(std::size_t i) {
  entities_[i].rebirth = false;
  entities_[i].birth_next = false;
}

void DefaultReports::cycle_started(std::size_t i) { entities_[i].waiting = true; }

void DefaultReports::end(std::size_t i) {
  entities_[i].ended = true;
  entities_[i].waiting = false;
}

}  // namespace radaz_ivozo::lifecycle
