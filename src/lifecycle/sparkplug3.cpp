/*
 * Carries out the Sparkplug 3.0 session machine declared in sparkplug3.hpp. Each event method
 * checks the current phase, moves on when the event fits it, and returns the Action the engine
 * must carry out; an event that does not fit gives None, and a rebirth request outside a born
 * phase gives Ignore. births() is the only place that enters Born and stamps last_births_, so
 * every birth block restarts the rebirth spacing, whether it came from the SUBACKs, a host STATE
 * or a held rebirth. Per connection the engine calls start, connack and suback (with host_state as
 * it arrives); connection_lost returns to Disconnected, and pause_over starts the next attempt.
 */
#include "lifecycle/sparkplug3.hpp"

namespace radaz_ivozo::lifecycle {

using Phase = Sparkplug3Lifecycle::Phase;

// A value outside the enum falls through the switch to "?".
const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Disconnected: return "Disconnected";
    case Phase::Connecting: return "Connecting";
    case Phase::Subscribing: return "Subscribing";
    case Phase::WaitingForHost: return "WaitingForHost";
    case Phase::Born: return "Born";
    case Phase::RebirthHeld: return "RebirthHeld";
    case Phase::Leaving: return "Leaving";
    case Phase::Stopping: return "Stopping";
    case Phase::Stopped: return "Stopped";
  }
  return "?";
}

// No phase is set here: the machine starts in Disconnected, and only start() begins the first
// connection.
Sparkplug3Lifecycle::Sparkplug3Lifecycle(std::size_t subscriptions, bool primary_host, Clock::duration rebirth_spacing)
    : subscriptions_(subscriptions), primary_host_(primary_host), rebirth_spacing_(rebirth_spacing) {}

Action Sparkplug3Lifecycle::start() {
  // Only from Disconnected, so a second start or pause_over while a session is under way returns
  // None.
  if (phase_ != Phase::Disconnected) return Action::None;
  phase_ = Phase::Connecting;
  return Action::Connect;
}

Action Sparkplug3Lifecycle::connack(bool accepted) {
  // A refused CONNACK is followed by the end of the connection, which decides.
  if (phase_ != Phase::Connecting || !accepted) return Action::None;
  // Each accepted connection is a new session: the SUBACK count and the host's online flag start
  // again, so a STATE from an earlier session cannot let births skip the wait.
  phase_ = Phase::Subscribing;
  subacks_ = 0;
  host_online_ = false;
  return Action::Subscribe;
}

Action Sparkplug3Lifecycle::suback(Clock::time_point now) {
  if (phase_ != Phase::Subscribing) return Action::None;
  // With subscriptions 2, the first SUBACK makes subacks_ 1 and returns None; the second makes it
  // 2 and goes on.
  if (++subacks_ < subscriptions_) return Action::None;
  if (!primary_host_ || host_online_) return births(now);
  phase_ = Phase::WaitingForHost;
  return Action::AnnounceWait;
}

Action Sparkplug3Lifecycle::host_state(bool online, Clock::time_point now) {
  switch (phase_) {
    case Phase::Subscribing:
      // The retained STATE may come before the last SUBACK; it counts for this session.
      host_online_ = online;
      return Action::None;
    // An offline STATE while waiting keeps the node waiting.
    case Phase::WaitingForHost:
      return online ? births(now) : Action::None;
    case Phase::Born:
    case Phase::RebirthHeld:
      // An online STATE while born changes nothing; an offline one makes the node leave.
      if (online) return Action::None;
      phase_ = Phase::Leaving;
      return Action::Leave;
    default:
      return Action::None;
  }
}

Action Sparkplug3Lifecycle::rebirth_requested(Clock::time_point now) {
  // A request while one is held returns None, not Ignore, because the held births will serve it.
  if (phase_ == Phase::RebirthHeld) return Action::None;  // merged into the one held
  if (phase_ != Phase::Born) return Action::Ignore;
  // With rebirth_spacing 5 s and births at t, a request at t+2 s is held, and rebirth_due
  // publishes at t+5 s or later.
  if (now >= rebirth_allowed_at()) return births(now);
  phase_ = Phase::RebirthHeld;
  return Action::HoldRebirth;
}

Action Sparkplug3Lifecycle::rebirth_due(Clock::time_point now) {
  if (phase_ != Phase::RebirthHeld || now < rebirth_allowed_at()) return Action::None;
  return births(now);
}

// In RebirthHeld, DATA waits until the held births are out.
Action Sparkplug3Lifecycle::data_due() { return phase_ == Phase::Born ? Action::PublishData : Action::None; }

Action Sparkplug3Lifecycle::connection_lost() {
  switch (phase_) {
    case Phase::Disconnected:
    case Phase::Stopped:
      return Action::None;
    case Phase::Stopping:
      phase_ = Phase::Stopped;
      return Action::End;
    // A connection that ended after leaving reconnects after a short jitter instead of the backoff
    // pause.
    case Phase::Leaving:
      phase_ = Phase::Disconnected;
      return Action::ReconnectSoon;
    default:
      // Connecting is in this default too: a failed attempt also leads to Reconnect.
      phase_ = Phase::Disconnected;
      return Action::Reconnect;
  }
}

Action Sparkplug3Lifecycle::pause_over() { return start(); }

Action Sparkplug3Lifecycle::stop() {
  switch (phase_) {
    case Phase::Born:
    case Phase::RebirthHeld:
      phase_ = Phase::Stopping;
      return Action::StopBorn;
    case Phase::Subscribing:
    case Phase::WaitingForHost:
      phase_ = Phase::Stopping;
      return Action::StopConnected;
    case Phase::Leaving:
      // NDEATH and DISCONNECT are queued already.
      phase_ = Phase::Stopping;
      return Action::None;
    case Phase::Stopping:
      return Action::None;
    // Disconnected, Connecting or already Stopped: there is no session to close, so the machine
    // ends at once, and End is returned again on a later call.
    default:
      phase_ = Phase::Stopped;
      return Action::End;
  }
}

Action Sparkplug3Lifecycle::births(Clock::time_point now) {
  phase_ = Phase::Born;
  last_births_ = now;
  return Action::PublishBirths;
}

}  // namespace radaz_ivozo::lifecycle
