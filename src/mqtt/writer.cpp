#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/timer_grid.hpp"
#include "mqtt/connection_loops.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A write takes queued requests until it holds this many bytes (at least one packet).
constexpr std::size_t max_batch_bytes = 256 * 1024;
// Requests that arrive within this time after a write wait for the next one (see write_loop).
constexpr std::chrono::microseconds flush_interval{1'000};

Bytes& thread_batch_buffer() {
  thread_local Bytes buffer;
  return buffer;
}

}  // namespace

asio::awaitable<void> write_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  for (;;) {
    if (!conn->open) co_return;
    if (!conn->writing) {
      co_await conn->writable.wait();
      continue;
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
        conn->flush_timer.expires_at(flush_at);
        co_await conn->flush_timer.async_wait(nothrow);
        conn->flush_waiting = false;
        continue;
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
      co_await conn->writable.wait();
      continue;
    }
    std::error_code ec;
    const std::size_t sent = conn->transport.try_write(asio::buffer(out), ec);
    if (!ec && sent < out.size()) {
      conn->out.assign(out.begin() + std::ptrdiff_t(sent), out.end());
      auto [rest_ec, n] = co_await conn->transport.write(asio::buffer(conn->out));
      ec = rest_ec;
      Bytes().swap(conn->out);
    }
    if (!conn->open) co_return;
    if (ec) {
      state->fail(conn, link_failure(*conn, ec));
      co_return;
    }
    conn->last_write = Clock::now();
    if (disconnecting) {
      state->fail(conn, Error("disconnected by client"));
      co_return;
    }
    conn->read_room.notify();
  }
}

}  // namespace radaz_ivozo::mqtt
