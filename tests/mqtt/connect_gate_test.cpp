#include "mqtt/connect_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

namespace radaz_ivozo::mqtt {
namespace {

TEST(ConnectGate, GivesAtMostItsLimitOfTurnsInOrderAndPassesEachReleasedTurnOn) {
  asio::io_context context;
  ConnectGate gate(2);
  std::vector<int> granted;
  std::vector<int> withdrawn;
  auto take = [&](int i) {
    return asio::bind_executor(context, [&granted, &withdrawn, i](std::error_code ec) {
      (ec ? withdrawn : granted).push_back(i);
    });
  };
  // Runs what is ready; restarted first, since a context that ran out of work stays stopped.
  auto run_ready = [&context] {
    context.restart();
    context.poll();
  };
  asio::cancellation_signal stop;
  gate.acquire(take(0));
  gate.acquire(take(1));
  gate.acquire(asio::bind_cancellation_slot(stop.slot(), take(2)));
  gate.acquire(take(3));
  run_ready();
  EXPECT_EQ(granted, (std::vector<int>{0, 1}));

  stop.emit(asio::cancellation_type::terminal);  // 2 gives up its place in the queue
  run_ready();
  EXPECT_EQ(withdrawn, (std::vector<int>{2}));

  gate.release();
  run_ready();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 3}));

  gate.release();  // nobody waits: the turn is free again
  gate.acquire(take(4));
  run_ready();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 3, 4}));
  gate.release();
  gate.release();
}

TEST(ConnectGate, PacedStartsAreBookedOneSpacingApartAndNeverInThePast) {
  using namespace std::chrono_literals;
  ConnectGate unpaced(1);
  auto before = ConnectGate::Clock::now();
  auto at = unpaced.book_start();
  EXPECT_GE(at, before);
  EXPECT_LE(at, ConnectGate::Clock::now());
  EXPECT_GE(unpaced.book_start(), at) << "no spacing: every start is now";

  ConnectGate paced(1, 50);  // one start per 20 ms
  before = ConnectGate::Clock::now();
  auto first = paced.book_start();
  auto second = paced.book_start();
  auto third = paced.book_start();
  auto after = ConnectGate::Clock::now();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  EXPECT_EQ(second - first, 20ms);
  EXPECT_EQ(third - second, 20ms);
}

// A spacing of 1/rate that overflowed the clock's count wrapped starts round into the past:
// a dozen nodes at 1e-10 per second all started at once.
TEST(ConnectGate, TinyRatesBookStartsThatOnlyMoveForward) {
  using namespace std::chrono_literals;
  for (double rate : {1.0 / 86'400, 1e-9, 1e-10, 1e-320}) {
    SCOPED_TRACE(rate);
    ConnectGate gate(64, rate);
    std::vector<ConnectGate::Clock::time_point> starts;
    for (int i = 0; i < 12; ++i) starts.push_back(gate.book_start());
    // A day apart at least, or as late as the clock goes.
    for (std::size_t i = 1; i < starts.size(); ++i) {
      ASSERT_GE(starts[i], starts[i - 1]) << "start " << i;
      if (starts[i] != ConnectGate::Clock::time_point::max()) {
        ASSERT_GE(starts[i] - starts[i - 1], 24h) << "start " << i;
      }
    }
  }
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
