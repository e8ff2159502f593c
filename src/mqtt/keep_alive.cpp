#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/connection_loops.hpp"

namespace radaz_ivozo::mqtt {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> keep_alive_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  for (;;) {
    if (!conn->open) co_return;
    if (!conn->writing || conn->keep_alive.count() == 0) {
      // Until the CONNACK the connect timeout watches the link; a keep alive of 0 (ours or
      // the server's) asks for no pings. Woken by the CONNACK, ended with the connection.
      conn->ping_timer.expires_at(Clock::time_point::max());
      co_await conn->ping_timer.async_wait(nothrow);
      continue;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point due = conn->ping_outstanding ? conn->ping_sent + state->options.pingresp_timeout
                                                   : conn->last_write + conn->keep_alive.count() * state->options.keep_alive_unit;
    if (now >= due) {
      if (conn->ping_outstanding) {
        state->fail(conn, Error("keep alive timeout"));
        co_return;
      }
      conn->ping_outstanding = true;
      conn->ping_sent = now;
      conn->queue_control(PingReq{});
      continue;
    }
    // Writes do not move this timer (that would cost a timer operation per write): on
    // waking, the deadline is worked out again from the last write.
    conn->ping_timer.expires_at(due);
    co_await conn->ping_timer.async_wait(nothrow);
  }
}

}  // namespace radaz_ivozo::mqtt
