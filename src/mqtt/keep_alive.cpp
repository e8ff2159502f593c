#include <chrono>
#include <system_error>

#include "mqtt/connection_loops.hpp"

namespace radaz_ivozo::mqtt {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// A timer and its handler rather than a coroutine: thousands of idle connections each keep
// one pending wait, and a wait costs far less than a coroutine frame with its own spawn.
void run_keep_alive(const std::shared_ptr<ClientState>& state, const std::shared_ptr<Connection>& conn) {
  for (;;) {
    if (!conn->open) return;
    if (!conn->writing || conn->keep_alive.count() == 0) {
      // Until the CONNACK the connect timeout watches the link; a keep alive of 0 (ours or
      // the server's) asks for no pings. Woken by the CONNACK, ended with the connection.
      conn->ping_timer.expires_at(Clock::time_point::max());
      break;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point due = conn->ping_outstanding ? conn->ping_sent + state->options.pingresp_timeout
                                                   : conn->last_write + conn->keep_alive.count() * state->options.keep_alive_unit;
    if (now >= due) {
      if (conn->ping_outstanding) {
        state->fail(conn, Error("keep alive timeout"));
        return;
      }
      conn->ping_outstanding = true;
      conn->ping_sent = now;
      conn->queue_control(PingReq{});
      continue;
    }
    // Writes do not move this timer (that would cost a timer operation per write): on
    // waking, the deadline is worked out again from the last write.
    conn->ping_timer.expires_at(due);
    break;
  }
  // Expired or cancelled alike: the next step looks at the connection again.
  conn->ping_timer.async_wait([state, conn](std::error_code) { run_keep_alive(state, conn); });
}

}  // namespace radaz_ivozo::mqtt
