// The default lifecycle, one table row per rule: the session's changes, and what an entity
// does at a wake-up for each start of the draw.

#include "lifecycle/default.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace radaz_ivozo::lifecycle {
namespace {

using A = Action;

enum class SessionEvent { ConnAck, Refused, Lost, PauseOver, Command, Stop };

Action apply(DefaultSession& session, SessionEvent event) {
  switch (event) {
    case SessionEvent::ConnAck: return session.connack(true);
    case SessionEvent::Refused: return session.connack(false);
    case SessionEvent::Lost: return session.connection_lost();
    case SessionEvent::PauseOver: return session.pause_over();
    case SessionEvent::Command: return session.command();
    case SessionEvent::Stop: return session.stop();
  }
  return Action::None;
}

TEST(DefaultSession, EveryChange) {
  using E = SessionEvent;
  using P = DefaultSession::Phase;
  struct Change {
    const char* name;
    std::vector<E> before;
    E event;
    Action action;
    P phase;
  };
  const std::vector<E> connected = {E::ConnAck};
  const std::vector<E> paused = {E::ConnAck, E::Lost};
  const std::vector<E> reconnecting = {E::ConnAck, E::Lost, E::PauseOver};
  const Change changes[] = {
      {"the first CONNACK accepted subscribes and asks for births", {}, E::ConnAck, A::Subscribe, P::Connected},
      {"the first CONNACK refused ends with an error", {}, E::Refused, A::Fail, P::Ended},
      {"no first connection ends with an error, no retry", {}, E::Lost, A::Fail, P::Ended},
      {"a command asks for births", connected, E::Command, A::PublishBirths, P::Connected},
      {"a lost connection pauses", connected, E::Lost, A::Pause, P::Paused},
      {"the pause over polls again", paused, E::PauseOver, A::Connect, P::Reconnecting},
      {"a failed attempt pauses again", reconnecting, E::Lost, A::Pause, P::Paused},
      {"a reconnection accepted subscribes and asks for births", reconnecting, E::ConnAck, A::Subscribe, P::Connected},
      {"a reconnection refused ends with an error", reconnecting, E::Refused, A::Fail, P::Ended},
      {"stop while connecting ends", {}, E::Stop, A::End, P::Ended},
      {"stop when connected ends", connected, E::Stop, A::End, P::Ended},
      {"stop during the pause ends", paused, E::Stop, A::End, P::Ended},
      {"nothing after the end", {E::Refused}, E::ConnAck, A::None, P::Ended},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    DefaultSession session;
    for (E e : change.before) apply(session, e);
    EXPECT_STREQ(action_name(apply(session, change.event)), action_name(change.action));
    EXPECT_STREQ(phase_name(session.phase()), phase_name(change.phase));
  }
}

TEST(DefaultSession, TellsTheFirstConnectionApart) {
  DefaultSession session;
  EXPECT_FALSE(session.ever_connected());
  session.connack(true);
  session.connection_lost();
  EXPECT_TRUE(session.ever_connected());
}

// Steps that bring an entity into a state before the wake-up under test.
enum class Step {
  Rebirth,     // the node asks for births
  WakeData,    // a wake-up with its interval over, the draw favouring data
  WakeBirth,   // a wake-up where a birth is chosen
  Serve,       // its birth is being built
  Queued,      // its payload is queued: a new cycle
  Stop,        // it ends
};

TEST(ReportCycle, WhatAnEntityDoesAtAWakeUp) {
  using S = Step;
  struct Row {
    const char* name;
    std::vector<Step> before;
    bool interval_over, stopping;
    // For the draw starting at data, birth, end.
    std::array<Action, 3> action;
  };
  const Row rows[] = {
      {"nothing complete", {}, false, false, {A::None, A::None, A::None}},
      {"interval over", {}, true, false, {A::PublishData, A::PublishData, A::PublishData}},
      {"birth asked", {S::Rebirth}, false, false, {A::PublishBirths, A::PublishBirths, A::PublishBirths}},
      {"stop", {}, false, true, {A::End, A::End, A::End}},
      // Complete at the same wake-up: the draw decides.
      {"interval and birth", {S::Rebirth}, true, false, {A::PublishData, A::PublishBirths, A::PublishData}},
      {"interval and stop", {}, true, true, {A::PublishData, A::End, A::End}},
      {"all three", {S::Rebirth}, true, true, {A::PublishData, A::PublishBirths, A::End}},
      // Asked for while the entity was queueing data: the birth goes before the next data;
      // only the stop may still win over it.
      {"birth owed", {S::WakeData, S::Rebirth, S::Queued}, true, false,
       {A::PublishBirths, A::PublishBirths, A::PublishBirths}},
      {"birth owed and stop", {S::WakeData, S::Rebirth, S::Queued}, true, true,
       {A::PublishBirths, A::PublishBirths, A::End}},
      {"a birth that lost the draw comes next", {S::Rebirth, S::WakeData, S::Queued}, true, false,
       {A::PublishBirths, A::PublishBirths, A::PublishBirths}},
      {"requests before the birth is built give one birth", {S::Rebirth, S::Rebirth, S::WakeBirth, S::Rebirth, S::Serve, S::Queued},
       false, false, {A::None, A::None, A::None}},
      {"a request while the birth is queued asks for another",
       {S::Rebirth, S::WakeBirth, S::Serve, S::Rebirth, S::Queued}, false, false,
       {A::PublishBirths, A::PublishBirths, A::PublishBirths}},
      {"an ended entity does nothing more", {S::Stop, S::Rebirth}, true, true, {A::None, A::None, A::None}},
  };
  for (const Row& row : rows) {
    for (std::size_t draw = 0; draw < 3; ++draw) {
      SCOPED_TRACE(::testing::Message() << row.name << ", draw from " << draw);
      ReportCycle cycle;
      for (Step step : row.before) {
        switch (step) {
          case S::Rebirth: cycle.rebirth(); break;
          case S::WakeData: ASSERT_EQ(cycle.wake(true, false, 0), A::PublishData); break;
          case S::WakeBirth: ASSERT_EQ(cycle.wake(false, false, 1), A::PublishBirths); break;
          case S::Serve: cycle.serve_birth(); break;
          case S::Queued: cycle.start(); break;
          case S::Stop: cycle.end(); break;
        }
      }
      EXPECT_STREQ(action_name(cycle.wake(row.interval_over, row.stopping, draw)), action_name(row.action[draw]));
    }
  }
}

TEST(ReportCycle, KnowsWhetherItWaitsAndWhetherABirthCannotWait) {
  ReportCycle cycle;
  EXPECT_TRUE(cycle.waiting());
  EXPECT_FALSE(cycle.birth_owed_now());
  ASSERT_EQ(cycle.wake(true, false, 0), A::PublishData);
  EXPECT_FALSE(cycle.waiting());
  // Asked for while it is busy: it owes a birth that goes before anything else.
  cycle.rebirth();
  EXPECT_TRUE(cycle.birth_owed_now());
  cycle.serve_birth();
  EXPECT_FALSE(cycle.birth_owed_now());
  cycle.rebirth();
  cycle.end();
  EXPECT_FALSE(cycle.birth_owed_now()) << "an ended entity owes nothing";
  EXPECT_FALSE(cycle.waiting());
  EXPECT_TRUE(cycle.ended());
}

}  // namespace
}  // namespace radaz_ivozo::lifecycle
