// Every change of a node's lifecycle, one table row each: the events that lead to a phase,
// one more event, and what the engine must do and where the node ends up.

#include "lifecycle/sparkplug3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace radaz_ivozo::lifecycle {
namespace {

using namespace std::chrono_literals;
using Lifecycle = Sparkplug3Lifecycle;
using Clock = Lifecycle::Clock;

// One event per lifecycle entry point. Rebirth and RebirthLater are the same call at two times, so
// that one falls within the rebirth spacing and the other falls beyond it.
enum class Event { Start, ConnAck, Refused, SubAck, Online, Offline, Rebirth, RebirthLater, RebirthDue, DataDue, Lost, PauseOver, Stop };

// Every SubAck and host state is passed this time, so it is the time of the births in these tests;
// requests and due checks are placed relative to it.
const Clock::time_point t0 = Clock::time_point() + 1h;

// Plays one event on the lifecycle and returns the action it asks for; the final return is reached
// only for a value outside the enum.
Action apply(Lifecycle& lifecycle, Event event) {
  switch (event) {
    case Event::Start: return lifecycle.start();
    case Event::ConnAck: return lifecycle.connack(true);
    case Event::Refused: return lifecycle.connack(false);
    case Event::SubAck: return lifecycle.suback(t0);
    case Event::Online: return lifecycle.host_state(true, t0);
    case Event::Offline: return lifecycle.host_state(false, t0);
    case Event::Rebirth: return lifecycle.rebirth_requested(t0 + 100ms);  // soon after births at t0
    case Event::RebirthLater: return lifecycle.rebirth_requested(t0 + 5s);
    // One second after t0 is exactly the spacing each test gives the constructor, so a held
    // rebirth is due here.
    case Event::RebirthDue: return lifecycle.rebirth_due(t0 + 1s);
    case Event::DataDue: return lifecycle.data_due();
    case Event::Lost: return lifecycle.connection_lost();
    case Event::PauseOver: return lifecycle.pause_over();
    case Event::Stop: return lifecycle.stop();
  }
  return Action::None;
}

// One table row: whether a primary host is configured, the events that bring the lifecycle to a
// phase, the event under test, and the action and phase expected after it.
struct Change {
  const char* name;
  bool primary_host;
  std::vector<Event> before;
  Event event;
  Action action;
  Lifecycle::Phase phase;
};

using E = Event;
using A = Action;
using P = Lifecycle::Phase;

// The paths to each phase, with a primary host (h) and without (n).
const std::vector<Event> connecting = {E::Start};
// Subscribing needs as many SUBACKs as there are filters: three with a primary host, two without.
// A path's meaning therefore depends on the row's host flag, and two of three SUBACKs leave one to
// go.
const std::vector<Event> subscribing = {E::Start, E::ConnAck};
const std::vector<Event> subscribing_one_left = {E::Start, E::ConnAck, E::SubAck, E::SubAck};  // h: 3 filters
const std::vector<Event> waiting = {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::SubAck};
const std::vector<Event> born_h = {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::SubAck, E::Online};
// Without a host the second SUBACK gives births at once; born_h needs the third SUBACK and then
// the host online.
const std::vector<Event> born_n = {E::Start, E::ConnAck, E::SubAck, E::SubAck};
// This is born_n followed by a request 100 ms after the births, which the 1 s spacing holds back.
const std::vector<Event> held = {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::Rebirth};
// A primary host going offline while born leads to Leaving.
const std::vector<Event> leaving = {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::SubAck, E::Online, E::Offline};
// The connection is lost right after the CONNACK, before any SUBACK.
const std::vector<Event> disconnected = {E::Start, E::ConnAck, E::Lost};
// Stop when born leaves the lifecycle in Stopping until the connection's end, as the row on the
// end of the connection shows.
const std::vector<Event> stopping = {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::Stop};

// Rows are grouped by the phase they start from; each is checked on a fresh lifecycle, so no row
// depends on another.
const Change changes[] = {
    {"start connects", false, {}, E::Start, A::Connect, P::Connecting},
    {"accepted CONNACK subscribes", false, connecting, E::ConnAck, A::Subscribe, P::Subscribing},
    {"refused CONNACK waits for the end of the connection", false, connecting, E::Refused, A::None, P::Connecting},
    {"lost while connecting backs off", false, connecting, E::Lost, A::Reconnect, P::Disconnected},
    {"stop while connecting ends at once", false, connecting, E::Stop, A::End, P::Stopped},
    {"a SUBACK short of all waits", true, subscribing, E::SubAck, A::None, P::Subscribing},
    {"the last SUBACK without a host gives births", false, {E::Start, E::ConnAck, E::SubAck}, E::SubAck,
     A::PublishBirths, P::Born},
    {"the last SUBACK with a host waits for it", true, subscribing_one_left, E::SubAck, A::AnnounceWait,
     P::WaitingForHost},
    {"online before the last SUBACK counts for the session", true,
     {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::Online}, E::SubAck, A::PublishBirths, P::Born},
    {"offline before the last SUBACK keeps waiting", true,
     {E::Start, E::ConnAck, E::SubAck, E::Online, E::SubAck, E::Offline}, E::SubAck, A::AnnounceWait,
     P::WaitingForHost},
    {"rebirth while subscribing is ignored", true, subscribing, E::Rebirth, A::Ignore, P::Subscribing},
    {"stop while subscribing sends NDEATH", true, subscribing, E::Stop, A::StopConnected, P::Stopping},
    {"online while waiting gives births", true, waiting, E::Online, A::PublishBirths, P::Born},
    {"offline while waiting stays connected and waiting", true, waiting, E::Offline, A::None, P::WaitingForHost},
    {"rebirth while waiting is ignored", true, waiting, E::RebirthLater, A::Ignore, P::WaitingForHost},
    {"no data while waiting", true, waiting, E::DataDue, A::None, P::WaitingForHost},
    {"lost while waiting backs off", true, waiting, E::Lost, A::Reconnect, P::Disconnected},
    {"stop while waiting sends NDEATH", true, waiting, E::Stop, A::StopConnected, P::Stopping},
    {"data when born", false, born_n, E::DataDue, A::PublishData, P::Born},
    {"rebirth long after the births gives births at once", false, born_n, E::RebirthLater, A::PublishBirths, P::Born},
    {"rebirth soon after the births holds data", false, born_n, E::Rebirth, A::HoldRebirth, P::RebirthHeld},
    {"online when born changes nothing", true, born_h, E::Online, A::None, P::Born},
    {"offline when born leaves the session", true, born_h, E::Offline, A::Leave, P::Leaving},
    {"lost when born backs off", false, born_n, E::Lost, A::Reconnect, P::Disconnected},
    {"stop when born sends DDEATHs and NDEATH", false, born_n, E::Stop, A::StopBorn, P::Stopping},
    {"a further rebirth while held merges", false, held, E::RebirthLater, A::None, P::RebirthHeld},
    {"no data while a rebirth is held", false, held, E::DataDue, A::None, P::RebirthHeld},
    {"the held rebirth when due gives births", false, held, E::RebirthDue, A::PublishBirths, P::Born},
    {"offline while held leaves the session", true,
     {E::Start, E::ConnAck, E::SubAck, E::SubAck, E::SubAck, E::Online, E::Rebirth}, E::Offline, A::Leave, P::Leaving},
    {"stop while held sends DDEATHs", false, held, E::Stop, A::StopBorn, P::Stopping},
    {"the end of a left session reconnects soon", true, leaving, E::Lost, A::ReconnectSoon, P::Disconnected},
    {"no data while leaving", true, leaving, E::DataDue, A::None, P::Leaving},
    {"stop while leaving waits for the queued DISCONNECT", true, leaving, E::Stop, A::None, P::Stopping},
    {"the pause over connects again", false, disconnected, E::PauseOver, A::Connect, P::Connecting},
    {"stop while disconnected ends at once", false, disconnected, E::Stop, A::End, P::Stopped},
    {"no data while disconnected", false, disconnected, E::DataDue, A::None, P::Disconnected},
    {"the end of the connection ends a stop", false, stopping, E::Lost, A::End, P::Stopped},
    {"a second stop changes nothing", false, stopping, E::Stop, A::None, P::Stopping},
};

TEST(Sparkplug3Lifecycle, EveryChange) {
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // The filter count follows the host flag: three filters with a primary host, two without. The
    // 1 s is the spacing between births.
    Lifecycle lifecycle(change.primary_host ? 3 : 2, change.primary_host, 1s);
    // The actions along the path are not checked; only the last event's action is.
    for (Event e : change.before) apply(lifecycle, e);
    const Action action = apply(lifecycle, change.event);
    // They are compared as names so that a failure prints readable actions and phases.
    EXPECT_STREQ(action_name(action), action_name(change.action));
    EXPECT_STREQ(phase_name(lifecycle.phase()), phase_name(change.phase));
  }
}

// Lost, PauseOver and ConnAck take the lifecycle from Born back through Disconnected and
// Connecting to Subscribing.
TEST(Sparkplug3Lifecycle, ASessionAfterAReconnectionStartsAfresh) {
  Lifecycle lifecycle(3, true, 1s);
  for (Event e : born_h) apply(lifecycle, e);
  apply(lifecycle, E::Lost);
  apply(lifecycle, E::PauseOver);
  apply(lifecycle, E::ConnAck);
  // The online of the last session does not count: three SUBACKs, then wait again.
  EXPECT_EQ(lifecycle.suback(t0), Action::None);
  EXPECT_EQ(lifecycle.suback(t0), Action::None);
  EXPECT_EQ(lifecycle.suback(t0), Action::AnnounceWait);
  EXPECT_EQ(lifecycle.host_state(true, t0), Action::PublishBirths);
}

// The births at t0 come from the second SUBACK of born_n; a request 200 ms later falls within the
// 1 s spacing.
TEST(Sparkplug3Lifecycle, HeldRebirthComesOneSpacingAfterTheLastBirths) {
  Lifecycle lifecycle(2, false, 1s);
  for (Event e : born_n) apply(lifecycle, e);  // births at t0
  EXPECT_EQ(lifecycle.rebirth_requested(t0 + 200ms), Action::HoldRebirth);
  // The held rebirth may go out one spacing after the last births: t0 + 1 s.
  EXPECT_EQ(lifecycle.rebirth_allowed_at(), t0 + 1s);
  // At t0 + 999 ms it is still early, one millisecond short of the allowed time.
  EXPECT_EQ(lifecycle.rebirth_due(t0 + 999ms), Action::None);
  EXPECT_EQ(lifecycle.rebirth_due(t0 + 1s), Action::PublishBirths);
  // These births count too: the next request within a second is held again.
  EXPECT_EQ(lifecycle.rebirth_requested(t0 + 1500ms), Action::HoldRebirth);
  // The births at t0 + 1 s move the allowed time to t0 + 2 s, which holds back the request made at
  // t0 + 1.5 s.
  EXPECT_EQ(lifecycle.rebirth_allowed_at(), t0 + 2s);
}

}  // namespace
}  // namespace radaz_ivozo::lifecycle
