#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <variant>

#include <exception>
#include <tuple>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>

#include "lib/timer_grid.hpp"
#include "mqtt/connection_loops.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// A write takes queued requests until it holds this many bytes (at least one packet).
constexpr std::size_t max_batch_bytes = 256 * 1024;
// Requests that arrive within this time after a write wait for the next one (see run_writer).
constexpr std::chrono::microseconds flush_interval{1'000};

Bytes& thread_batch_buffer() {
  thread_local Bytes buffer;
  return buffer;
}

// After a batch has gone (or failed): whether the writer goes on.
bool after_write(ClientState& state, const std::shared_ptr<Connection>& conn, std::error_code ec, bool disconnecting) {
  if (!conn->open) return false;
  if (ec) {
    state.fail(conn, link_failure(*conn, ec));
    return false;
  }
  conn->last_write = Clock::now();
  if (disconnecting) {
    state.fail(conn, Error("disconnected by client"));
    return false;
  }
  conn->read_room.notify();
  return true;
}

void wait_for_work(const std::shared_ptr<ClientState>& state, const std::shared_ptr<Connection>& conn) {
  conn->writable.wait([state, conn](std::error_code) { run_writer(state, conn); });
}

}  // namespace

// Handlers rather than a coroutine, as the keep-alive: an idle connection's writer is one
// pending wait, not a frame with a spawn of its own.
void run_writer(const std::shared_ptr<ClientState>& state, const std::shared_ptr<Connection>& conn) {
  for (;;) {
    if (!conn->open) return;
    if (!conn->writing) {
      wait_for_work(state, conn);
      return;
    }
    // A steady stream of messages that do not pile up (thousands of entities with
    // their own timers) would cost one send call per message. Whatever arrives within
    // flush_interval after a write waits for that moment and goes in one batch. A request
    // after a quiet spell goes out at once; so does a queue that is filling up.
    if (!state->requests.empty() || !conn->control.empty()) {
      // On the grid of the report timers: the flush shares their wake-ups.
      Clock::time_point flush_at = round_up_to_grid(conn->last_write + flush_interval, kMaxTimerGrid);
      if (!state->filling_up() && Clock::now() < flush_at) {
        conn->flush_waiting = true;
        conn->writable.wait_until(flush_at, [state, conn](std::error_code) {
          conn->flush_waiting = false;
          run_writer(state, conn);
        });
        return;
      }
    }
    // The batch is built in the thread's buffer and most batches leave whole in one plain
    // send; only a rest that the socket does not take moves to the connection's own buffer.
    // So thousands of connections keep no batch buffer each. Acknowledgements and pings
    // first: they are small and their timing matters.
    Bytes& out = thread_batch_buffer();
    out.assign(conn->control.begin(), conn->control.end());
    conn->control.clear();

    std::size_t taken = 0;
    bool disconnecting = false;
    while (!disconnecting && !state->requests.empty() && out.size() < max_batch_bytes) {
      Request& request = state->requests.front();
      if (auto* publish = std::get_if<PublishRequest>(&request)) {
        if (state->server_maximum_packet &&
            publish_size(publish->topic, publish->payload, publish->qos) > *state->server_maximum_packet) {
          // Queued before this connection told its limit (publish() refuses it otherwise).
          // The MQTT 5 rule for a packet too large to send: discard it, as if it was sent.
          state->requests.pop_front();
          ++taken;
          continue;
        }
        std::uint16_t id = 0;
        if (publish->qos != QoS::AtMostOnce) {
          // The server's receive maximum holds the queue back; order is kept.
          if (conn->inflight >= conn->receive_maximum) break;
          auto allocated = conn->allocate_id(true);
          if (!allocated) break;
          id = *allocated;
        }
        encode_publish(publish->topic, publish->payload, publish->qos, publish->retain, false, id, out);
        ++taken;
      } else if (auto* subscribe = std::get_if<SubscribeRequest>(&request)) {
        auto id = conn->allocate_id(false);
        if (!id) break;
        encode(Subscribe{*id, std::move(subscribe->filter), subscribe->qos, subscribe->retain_handling,
                         subscribe->retain_as_published},
               out);
      } else {
        // Nothing may follow a DISCONNECT on this connection.
        encode(Disconnect{std::get<DisconnectRequest>(request).reason_code}, out);
        disconnecting = true;
      }
      state->requests.pop_front();
    }
    if (taken != 0) {
      state->queued_publishes -= taken;
      state->room_made();
    }

    if (out.empty()) {
      wait_for_work(state, conn);
      return;
    }
    std::error_code ec;
    const std::size_t sent = conn->transport.try_write(asio::buffer(out), ec);
    if (!ec && sent < out.size()) {
      conn->out.assign(out.begin() + std::ptrdiff_t(sent), out.end());
      // The rest goes in a coroutine of its own, spawned only while a rest waits.
      asio::co_spawn(state->executor, conn->transport.write(asio::buffer(conn->out)),
                     [state, conn, disconnecting](std::exception_ptr e, std::tuple<std::error_code, std::size_t> result) {
                       if (e) std::rethrow_exception(e);
                       Bytes().swap(conn->out);
                       if (after_write(*state, conn, std::get<0>(result), disconnecting)) run_writer(state, conn);
                     });
      return;
    }
    if (!after_write(*state, conn, ec, disconnecting)) return;
  }
}

}  // namespace radaz_ivozo::mqtt
