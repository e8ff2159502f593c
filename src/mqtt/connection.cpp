#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "mqtt/connection_loops.hpp"
#include "mqtt/host_lookup.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // An exception here is a bug; let it reach whoever runs the context.
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Whether the will's topic and payload fit their length prefixes.
bool will_fits(const std::optional<LastWill>& will) {
  return !will || (will->topic.size() <= max_field && will->payload.size() <= max_field);
}

Error will_too_long() { return Error("last will topic or payload longer than 65535 bytes"); }

// Looks the host up, takes a connect turn, connects and sends CONNECT: true when the
// connection is ready for its loops, false when it failed (the failure is recorded).
asio::awaitable<bool> open_link(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  const Options& options = state->options;
  if (options.client_id.size() > max_field) {
    state->fail(conn, Error("client id longer than 65535 bytes"));
    co_return false;
  }
  // A will fixed for every CONNECT fails before any network work; one built for each CONNECT
  // is looked at when it is built, below.
  if (!will_fits(options.last_will)) {
    state->fail(conn, will_too_long());
    co_return false;
  }

  // The name first: a slow lookup takes no connect turn from other nodes and uses up no
  // connect timeout (see host_lookup.hpp).
  auto lookup = HostLookup::start(options.host, options.port);
  auto [lookup_ec] = co_await lookup->wait(asio::bind_cancellation_slot(conn->stop_lookup.slot(), nothrow));
  if (!conn->open) co_return false;
  if (lookup_ec || lookup->error()) {
    state->fail(conn, Error("cannot resolve host " + options.host + ": " + describe(lookup_ec ? lookup_ec : lookup->error())));
    co_return false;
  }

  // Our turn to connect; the connect timeout counts from here, not from the queue.
  if (options.gate) {
    const Clock::time_point start = options.gate->book_start();
    if (start > Clock::now()) {
      conn->deadline.expires_at(start);
      co_await conn->deadline.async_wait(nothrow);
      if (!conn->open) co_return false;
    }
    auto [turn_ec] = co_await options.gate->acquire(nothrow);
    if (turn_ec) {
      state->fail(conn, Error("connect cancelled"));
      co_return false;
    }
    conn->turn.hold(options.gate);
    if (!conn->open) co_return false;
  }

  conn->deadline.expires_after(options.connect_timeout);
  conn->deadline.async_wait([state, weak = std::weak_ptr<Connection>(conn)](std::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) state->fail(c, Error("connect timeout"));
  });

  auto connected = co_await conn->transport.connect(lookup->results(), options.source_address);
  if (!conn->open) co_return false;
  if (!connected) {
    state->fail(conn, connected.error());
    co_return false;
  }
  auto started = co_await conn->transport.start();
  if (!conn->open) co_return false;
  if (!started) {
    state->fail(conn, started.error());
    co_return false;
  }

  std::optional<LastWill> will = options.will_for_connect ? options.will_for_connect() : options.last_will;
  if (!will_fits(will)) {
    state->fail(conn, will_too_long());
    co_return false;
  }
  {
    // Scoped: the password copy must not live on in the frame for the connection's life.
    Connect connect{options.client_id,
                    static_cast<std::uint16_t>(std::min<std::int64_t>(options.keep_alive.count(), 65'535)),
                    options.clean_start,
                    std::move(will),
                    options.username,
                    options.password ? std::optional<std::string>(*options.password) : std::nullopt,
                    options.maximum_packet_size};
    conn->keep_alive = std::chrono::seconds(connect.keep_alive);
    conn->out.clear();
    encode(connect, conn->out);
  }
  auto [write_ec, written] = co_await conn->transport.write(asio::buffer(conn->out));
  if (!conn->open) co_return false;
  if (write_ec) {
    state->fail(conn, link_failure(*conn, write_ec));
    co_return false;
  }
  Bytes().swap(conn->out);
  conn->last_write = Clock::now();
  // No notice for the CONNECT: the CONNACK is the first event of every connection.
  co_return true;
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  // Two stages, each a coroutine of its own: what connecting needs (the lookup, the CONNECT
  // being built) is freed before the connection's long life begins.
  // (Awaited into a name: g++ 12 miscompiles a co_await in an if condition.)
  const bool ready = co_await open_link(state, conn);
  if (!ready) co_return;
  // No coroutine besides this one and no group joining them: an idle node holds this frame
  // and three waits. Nothing here has to end the others: whoever fails the connection closes
  // the socket and wakes every wait (see fail), and each ends once it finds the connection
  // closed.
  run_keep_alive(state, conn);
  run_writer(state, conn);
  co_await read_loop(state, conn);
}

void ClientState::start_connection() {
  conn = std::make_shared<Connection>(executor, options.tls);
  spawn(executor, run_connection(shared_from_this(), conn));
}

void ClientState::fail(const std::shared_ptr<Connection>& c, Error error, bool told) {
  if (!c->open) return;
  c->open = false;
  c->turn.release();
  c->transport.close();
  c->stop_lookup.emit(asio::cancellation_type::terminal);
  c->deadline.cancel();
  c->ping_timer.cancel();
  c->writable.notify();
  c->read_room.notify();
  if (conn != c) return;
  conn.reset();
  if (told && loop_alive && options.on_connection_error) options.on_connection_error(error);
  if (loop_alive) pending_error = std::move(error);
  event_ready.notify();
}

}  // namespace radaz_ivozo::mqtt
