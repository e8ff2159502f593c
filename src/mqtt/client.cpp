#include "mqtt/client.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lib/timer_grid.hpp"
#include "mqtt/connect_gate.hpp"
#include "mqtt/host_lookup.hpp"
#include "mqtt/transport.hpp"
#include "stats/counters.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Largest packet accepted from the server. We announce no maximum in CONNECT, so a larger
// packet is legal for the server to send, but nothing this program subscribes to comes near
// it, and the bound keeps a broken or hostile peer from growing the read buffer at will.
constexpr std::size_t max_incoming_packet = 1 << 20;
// Incoming events that may wait unpolled before the connection stops reading.
constexpr std::size_t max_unpolled_events = 1024;
// Acknowledgements that may wait unwritten before the connection stops reading.
constexpr std::size_t max_pending_control = 64 * 1024;
// A write takes queued requests until it holds this many bytes (at least one packet).
constexpr std::size_t max_batch_bytes = 256 * 1024;
// What the server sends us is small (acknowledgements, PINGRESP, the odd NCMD), and a group
// of thousands of nodes keeps one buffer per connection: start small, grow only for a packet
// that needs it (see read_loop).
constexpr std::size_t read_chunk = 512;
// Requests that arrive within this time after a write wait for the next one (see write_loop).
constexpr std::chrono::microseconds flush_interval{1'000};
constexpr std::size_t max_field = 65'535;

// A wake-up without memory for the coroutines of one thread: notify() wakes whoever waits
// at that moment. Waiters check their condition before and after waiting.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
  // Also completes, with success, at `deadline`.
  auto wait_until(Clock::time_point deadline) {
    if (deadline != expiry_) {
      timer_.expires_at(deadline);
      expiry_ = deadline;
    }
    ++waiters_;
    return timer_.async_wait(nothrow);
  }
  auto wait() { return wait_until(Clock::time_point::max()); }
  void notify() {
    if (waiters_ == 0) return;
    waiters_ = 0;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  Clock::time_point expiry_ = Clock::time_point::max();
  std::size_t waiters_ = 0;
};

// A first-in first-out queue on a ring of slots: after warming up, pushing and popping
// allocate nothing (std::deque allocates a block every few elements).
template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  T& back() { return *slots_[(head_ + size_ - 1) & (slots_.size() - 1)]; }
  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }
  // Frees what the slot held (a payload, say) at once.
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    // A backlog (data queued while the connection was down) grows the ring; once it has
    // drained, its slots go back, or every node of a large group would keep them all run.
    if (size_ == 0 && slots_.size() > 16) {
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  void grow() {
    // Small at first: thousands of connections keep two rings each, and most hold a few
    // entries at a time.
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;  // size a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct PublishRequest {
  std::string topic;
  Bytes payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
};
struct SubscribeRequest {
  std::string filter;
  QoS qos = QoS::AtMostOnce;
  std::uint8_t retain_handling = 0;
};
struct DisconnectRequest {
  std::uint8_t reason_code = 0;
};
using Request = std::variant<PublishRequest, SubscribeRequest, DisconnectRequest>;

// In DISCONNECT, code 0 reads "normal disconnection" rather than "success".
std::string disconnect_reason_name(std::uint8_t code) {
  return code == 0 ? "NormalDisconnection" : reason_code_name(code);
}

Error closed_error() { return Error("client closed: event loop dropped"); }

std::expected<void, Error> check_topic_name(const std::string& topic) {
  if (topic.find_first_of("+#") != std::string::npos)
    return std::unexpected(Error("invalid topic name: wildcard characters are not allowed in topic names"));
  if (topic.empty()) return std::unexpected(Error("invalid topic name: empty"));
  if (topic.size() > max_field) return std::unexpected(Error("invalid topic name: longer than 65535 bytes"));
  if (!is_valid_utf8(topic)) return std::unexpected(Error("invalid topic name: not valid UTF-8"));
  return {};
}

std::expected<void, Error> check_topic_filter(const std::string& filter) {
  if (filter.empty()) return std::unexpected(Error("invalid topic filter: empty"));
  if (filter.size() > max_field) return std::unexpected(Error("invalid topic filter: longer than 65535 bytes"));
  if (!is_valid_utf8(filter)) return std::unexpected(Error("invalid topic filter: not valid UTF-8"));
  return {};
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  // An exception here is a bug; let it reach whoever runs the context.
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// A turn of the client's ConnectGate: held from before the TCP connect until the CONNACK
// (or the end of the attempt), so that connections the broker has not taken up yet never
// outnumber the turns. Given back once, at the latest with the connection.
class HandshakeTurn {
 public:
  HandshakeTurn() = default;
  HandshakeTurn(const HandshakeTurn&) = delete;
  HandshakeTurn& operator=(const HandshakeTurn&) = delete;
  ~HandshakeTurn() { release(); }
  void hold(std::shared_ptr<ConnectGate> gate) { gate_ = std::move(gate); }
  void release() {
    if (gate_) gate_->release();
    gate_.reset();
  }

 private:
  std::shared_ptr<ConnectGate> gate_;
};

// One network connection, from resolving to its end. A new one is made for every attempt,
// so the coroutines of a dead connection never touch the next one.
struct Connection {
  Connection(const asio::any_io_executor& executor, std::shared_ptr<TlsContext> tls)
      : transport(executor, std::move(tls)), deadline(executor), ping_timer(executor), flush_timer(executor),
        writable(executor), read_room(executor) {}

  Transport transport;
  asio::cancellation_signal stop_lookup;  // withdraws the wait for the host lookup
  HandshakeTurn turn;
  asio::steady_timer deadline;  // connect timeout, until the CONNACK
  asio::steady_timer ping_timer;
  asio::steady_timer flush_timer;
  bool flush_waiting = false;  // the writer holds a batch back until flush_timer expires
  Signal writable;   // the writer waits here for requests or acknowledgements
  Signal read_room;  // the reader waits here while too much is unpolled or unwritten
  bool open = true;
  bool connack_seen = false;
  bool writing = false;  // the writer runs (after a Success CONNACK)

  // Writing.
  Bytes out;      // the CONNECT, or the rest of a batch that the socket did not take at once
  Bytes control;  // acknowledgements and PINGREQ waiting for the next write
  std::vector<Outgoing::Type> control_types;
  std::vector<Outgoing::Type> batch_types;
  Clock::time_point last_write{};
  std::chrono::seconds keep_alive{0};
  bool ping_outstanding = false;
  Clock::time_point ping_sent{};

  // Reading.
  Bytes in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  TopicAliases aliases;

  // Packet identifiers in use: true for an outgoing QoS 1/2 PUBLISH, false for a SUBSCRIBE.
  std::unordered_map<std::uint16_t, bool> ids_in_use;
  std::uint16_t last_id = 0;
  std::size_t inflight = 0;
  std::size_t receive_maximum = 65'535;

  std::optional<std::uint16_t> allocate_id(bool publish) {
    if (ids_in_use.size() >= 65'535) return std::nullopt;
    do {
      if (++last_id == 0) last_id = 1;
    } while (ids_in_use.contains(last_id));
    ids_in_use.emplace(last_id, publish);
    if (publish) ++inflight;
    return last_id;
  }

  void release_id(std::uint16_t id) {
    auto it = ids_in_use.find(id);
    if (it == ids_in_use.end()) return;
    if (it->second) {
      --inflight;
      writable.notify();
    }
    ids_in_use.erase(it);
  }

  template <typename Packet>
  void queue_control(const Packet& packet, Outgoing::Type type) {
    encode(packet, control);
    if (control_types.empty() || control_types.back() != type) control_types.push_back(type);
    writable.notify();
  }
};

}  // namespace

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  ClientState(asio::any_io_executor executor, Options options, std::size_t capacity)
      : executor(std::move(executor)), options(std::move(options)), capacity(std::max<std::size_t>(capacity, 1)),
        room(this->executor), event_ready(this->executor) {}

  asio::any_io_executor executor;
  const Options options;
  const std::size_t capacity;
  bool loop_alive = true;

  Ring<Request> requests;
  std::size_t queued_publishes = 0;  // subscriptions do not count against the capacity
  Signal room;                       // publishers wait here while the queue is full

  Ring<Event> events;
  std::optional<Error> pending_error;
  Signal event_ready;  // poll waits here
  // poll_until's token (kept, so that a task's own child token lives on with its wait) and
  // whether it was cancelled.
  std::optional<CancellationToken> stop_token;
  bool stop_requested = false;
  // The Maximum Packet Size of the latest accepted connection's CONNACK; none: no limit.
  // Kept between connections: publishes made while reconnecting meet the same broker.
  std::optional<std::uint32_t> server_maximum_packet;

  std::shared_ptr<Connection> conn;

  void start_connection();
  void fail(const std::shared_ptr<Connection>& c, Error error);
  void push_event(Event event) {
    events.push_back(std::move(event));
    event_ready.notify();
  }
  void push_notice(Outgoing::Type type) {
    if (events.size() >= max_unpolled_events) return;
    if (!events.empty()) {
      if (const auto* last = std::get_if<Outgoing>(&events.back()); last && last->type == type) return;
    }
    push_event(Outgoing{type});
  }
  void request_added() {
    if (!conn || !conn->writing) return;
    if (!conn->flush_waiting) {
      conn->writable.notify();
    } else if (filling_up()) {
      conn->flush_timer.cancel();
    }
  }
  // Past half its capacity the queue is written at once: publishers must not wait for room
  // while a write is held back.
  bool filling_up() const { return queued_publishes >= capacity / 2; }
  void close();
};

namespace {

asio::awaitable<void> write_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);
asio::awaitable<void> keep_alive_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn);

void note_type(std::vector<Outgoing::Type>& types, Outgoing::Type type) {
  if (types.empty() || types.back() != type) types.push_back(type);
}

// Reacts to one packet from the server. Returns normally also when it failed the
// connection; the caller checks conn->open.
void handle_packet(ClientState& state, const std::shared_ptr<Connection>& conn, ServerPacket packet) {
  if (!conn->connack_seen && !std::holds_alternative<ConnAckPacket>(packet)) {
    std::ostringstream text;
    text << "protocol error: expected CONNACK, received " << packet;
    state.fail(conn, Error(text.str()));
    return;
  }
  struct Visitor {
    ClientState& state;
    const std::shared_ptr<Connection>& conn;

    void operator()(ConnAckPacket& p) {
      if (conn->connack_seen) return state.fail(conn, Error("protocol error: second CONNACK"));
      conn->connack_seen = true;
      conn->deadline.cancel();
      conn->turn.release();
      state.push_event(Incoming{p.ack});
      if (p.ack.reason_code != 0)
        return state.fail(conn, Error(std::string("connection refused by server: ") +
                                      reason_code_name(p.ack.reason_code)));
      if (p.properties.receive_maximum) conn->receive_maximum = *p.properties.receive_maximum;
      state.server_maximum_packet = p.properties.maximum_packet_size;
      // The server's keep alive overrides ours, 0 included.
      if (p.properties.server_keep_alive) conn->keep_alive = std::chrono::seconds(*p.properties.server_keep_alive);
      conn->writing = true;
      auto self = state.shared_from_this();
      spawn(state.executor, write_loop(self, conn));
      if (conn->keep_alive.count() > 0) spawn(state.executor, keep_alive_loop(self, conn));
    }
    void operator()(Publish& p) {
      if (p.qos == QoS::AtLeastOnce) conn->queue_control(PubAck{*p.packet_id, 0}, Outgoing::Type::PubAck);
      if (p.qos == QoS::ExactlyOnce) conn->queue_control(PubRec{*p.packet_id, 0}, Outgoing::Type::PubRec);
      state.push_event(Incoming{std::move(p)});
    }
    void operator()(PubRel& p) {
      conn->queue_control(PubComp{p.packet_id, 0}, Outgoing::Type::PubComp);
      state.push_event(Incoming{p});
    }
    void operator()(PubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(Incoming{p});
    }
    void operator()(PubRec& p) {
      if (p.reason_code < 0x80) {
        conn->queue_control(PubRel{p.packet_id, 0}, Outgoing::Type::PubRel);
      } else {
        conn->release_id(p.packet_id);
      }
      state.push_event(Incoming{p});
    }
    void operator()(PubComp& p) {
      conn->release_id(p.packet_id);
      state.push_event(Incoming{p});
    }
    void operator()(SubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(Incoming{std::move(p)});
    }
    void operator()(UnsubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(Incoming{std::move(p)});
    }
    void operator()(PingResp& p) {
      conn->ping_outstanding = false;
      // The keep alive loop sleeps until the answer's deadline; from now on the next PINGREQ
      // is due one keep alive after the last write, which may be much sooner.
      conn->ping_timer.cancel();
      state.push_event(Incoming{p});
    }
    void operator()(Disconnect& p) {
      state.fail(conn, Error("server disconnected: " + disconnect_reason_name(p.reason_code)));
    }
    void operator()(Auth&) {
      state.fail(conn, Error("protocol error: AUTH packet from the server, but no authentication was asked for"));
    }
  };
  std::visit(Visitor{state, conn}, packet);
}

// A read or write failure of the connection.
Error failure(const Connection& conn, const std::error_code& ec) {
  std::string reason = conn.transport.describe_failure(ec);
  // A TLS 1.3 broker checks the client's certificate only after the handshake, and one that
  // wants a certificate it was not given hangs up then, with nothing more said.
  if (!conn.connack_seen && conn.transport.is_tls())
    reason += " before the CONNACK (does the broker require a client certificate?)";
  return Error(reason);
}

asio::awaitable<void> read_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  Bytes& in = conn->in;
  in.resize(read_chunk);
  for (;;) {
    // Handle every whole packet in the buffer; learn how big the next one is.
    std::size_t next_packet = 0;
    for (;;) {
      std::span<const std::uint8_t> available(in.data() + conn->in_begin, conn->in_end - conn->in_begin);
      auto header = read_fixed_header(available, max_incoming_packet);
      if (!header) {
        state->fail(conn, header.error());
        co_return;
      }
      if (!*header) break;
      if (available.size() < (*header)->packet_size()) {
        next_packet = (*header)->packet_size();
        break;
      }
      auto packet = decode((*header)->first_byte, available.subspan((*header)->header_size, (*header)->body_size),
                           conn->aliases);
      conn->in_begin += (*header)->packet_size();
      if (!packet) {
        state->fail(conn, packet.error());
        co_return;
      }
      handle_packet(*state, conn, std::move(*packet));
      if (!conn->open) co_return;
    }

    // Keep the partial packet at the front; grow only for a packet larger than a chunk and
    // give the memory back once such a packet is through. The buffer grows with the bytes
    // that arrive (doubling once it is full), not to the size a header announces: a peer
    // that announces a megabyte and then trickles must not pin a megabyte per connection.
    std::size_t partial = conn->in_end - conn->in_begin;
    if (partial != 0 && conn->in_begin != 0) std::memmove(in.data(), in.data() + conn->in_begin, partial);
    conn->in_begin = 0;
    conn->in_end = partial;
    if (next_packet == 0) {
      if (in.size() > read_chunk && partial <= read_chunk) {
        in.resize(read_chunk);
        in.shrink_to_fit();
      }
    } else if (partial == in.size()) {
      in.resize(std::min(next_packet, 2 * in.size()));
    }

    while (conn->open && (state->events.size() >= max_unpolled_events || conn->control.size() >= max_pending_control))
      co_await conn->read_room.wait();
    if (!conn->open) co_return;

    auto [ec, n] =
        co_await conn->transport.read_some(asio::buffer(in.data() + conn->in_end, in.size() - conn->in_end));
    if (!conn->open) co_return;
    if (ec) {
      state->fail(conn, failure(*conn, ec));
      co_return;
    }
    conn->in_end += n;
  }
}

Bytes& thread_batch_buffer() {
  thread_local Bytes buffer;
  return buffer;
}

asio::awaitable<void> write_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  for (;;) {
    if (!conn->open) co_return;
    // A steady stream of messages that do not pile up (thousands of report tasks with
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
    conn->batch_types.swap(conn->control_types);
    conn->control_types.clear();

    std::size_t taken = 0;
    bool disconnecting = false;
    while (!disconnecting && !state->requests.empty() && out.size() < max_batch_bytes) {
      Request& request = state->requests.front();
      if (auto* publish = std::get_if<PublishRequest>(&request)) {
        if (state->server_maximum_packet &&
            publish_size(publish->topic.size(), publish->payload.size(), publish->qos) > *state->server_maximum_packet) {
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
        note_type(conn->batch_types, Outgoing::Type::Publish);
        ++taken;
      } else if (auto* subscribe = std::get_if<SubscribeRequest>(&request)) {
        auto id = conn->allocate_id(false);
        if (!id) break;
        encode(Subscribe{*id, std::move(subscribe->filter), subscribe->qos, subscribe->retain_handling}, out);
        note_type(conn->batch_types, Outgoing::Type::Subscribe);
      } else {
        // Nothing may follow a DISCONNECT on this connection.
        encode(Disconnect{std::get<DisconnectRequest>(request).reason_code}, out);
        note_type(conn->batch_types, Outgoing::Type::Disconnect);
        disconnecting = true;
      }
      state->requests.pop_front();
    }
    if (taken != 0) {
      state->queued_publishes -= taken;
      state->room.notify();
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
      state->fail(conn, Error(conn->transport.describe_failure(ec)));
      co_return;
    }
    conn->last_write = Clock::now();
    for (Outgoing::Type type : conn->batch_types) state->push_notice(type);
    if (disconnecting) {
      state->fail(conn, Error("disconnected by client"));
      co_return;
    }
    conn->read_room.notify();
  }
}

asio::awaitable<void> keep_alive_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  for (;;) {
    if (!conn->open) co_return;
    Clock::time_point now = Clock::now();
    Clock::time_point due = conn->ping_outstanding ? conn->ping_sent + state->options.pingresp_timeout
                                                   : conn->last_write + conn->keep_alive;
    if (now >= due) {
      if (conn->ping_outstanding) {
        state->fail(conn, Error("keep alive timeout"));
        co_return;
      }
      conn->ping_outstanding = true;
      conn->ping_sent = now;
      conn->queue_control(PingReq{}, Outgoing::Type::PingReq);
      continue;
    }
    // Writes do not move this timer (that would cost a timer operation per write): on
    // waking, the deadline is worked out again from the last write.
    conn->ping_timer.expires_at(due);
    co_await conn->ping_timer.async_wait(nothrow);
  }
}

asio::awaitable<void> establish(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  const Options& options = state->options;
  if (options.client_id.size() > max_field) {
    state->fail(conn, Error("client id longer than 65535 bytes"));
    co_return;
  }
  if (options.last_will && (options.last_will->topic.size() > max_field || options.last_will->payload.size() > max_field)) {
    state->fail(conn, Error("last will topic or payload longer than 65535 bytes"));
    co_return;
  }

  // The name first: a slow lookup takes no connect turn from other nodes and uses up no
  // connect timeout (see host_lookup.hpp).
  auto lookup = HostLookup::start(options.host, options.port);
  auto [lookup_ec] = co_await lookup->wait(asio::bind_cancellation_slot(conn->stop_lookup.slot(), nothrow));
  if (!conn->open) co_return;
  if (lookup_ec || lookup->error()) {
    state->fail(conn, Error("cannot resolve host " + options.host + ": " + describe(lookup_ec ? lookup_ec : lookup->error())));
    co_return;
  }

  // Our turn to connect; the connect timeout counts from here, not from the queue.
  if (options.gate) {
    const Clock::time_point start = options.gate->book_start();
    if (start > Clock::now()) {
      conn->deadline.expires_at(start);
      co_await conn->deadline.async_wait(nothrow);
      if (!conn->open) co_return;
    }
    auto [turn_ec] = co_await options.gate->acquire(nothrow);
    if (turn_ec) {
      state->fail(conn, Error("connect cancelled"));
      co_return;
    }
    conn->turn.hold(options.gate);
    if (!conn->open) co_return;
  }

  conn->deadline.expires_after(options.connect_timeout);
  conn->deadline.async_wait([state, weak = std::weak_ptr<Connection>(conn)](std::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) state->fail(c, Error("connect timeout"));
  });

  auto connected = co_await conn->transport.connect(lookup->results(), options.source_address);
  if (!conn->open) co_return;
  if (!connected) {
    state->fail(conn, connected.error());
    co_return;
  }
  auto started = co_await conn->transport.start();
  if (!conn->open) co_return;
  if (!started) {
    state->fail(conn, started.error());
    co_return;
  }

  std::optional<LastWill> will = options.will_for_connect ? options.will_for_connect() : options.last_will;
  if (will && (will->topic.size() > max_field || will->payload.size() > max_field)) {
    state->fail(conn, Error("last will topic or payload longer than 65535 bytes"));
    co_return;
  }
  {
    // Scoped: the password copy must not live on in the frame for the connection's life.
    Connect connect{options.client_id,
                    static_cast<std::uint16_t>(std::min<std::int64_t>(options.keep_alive.count(), 65'535)),
                    options.clean_start,
                    std::move(will),
                    options.username,
                    options.password ? std::optional<std::string>(*options.password) : std::nullopt};
    conn->keep_alive = std::chrono::seconds(connect.keep_alive);
    conn->out.clear();
    encode(connect, conn->out);
  }
  auto [write_ec, written] = co_await conn->transport.write(asio::buffer(conn->out));
  if (!conn->open) co_return;
  if (write_ec) {
    state->fail(conn, failure(*conn, write_ec));
    co_return;
  }
  Bytes().swap(conn->out);
  conn->last_write = Clock::now();
  // No notice for the CONNECT: the CONNACK is the first event of every connection.
  co_await read_loop(state, conn);
}

}  // namespace

void ClientState::start_connection() {
  conn = std::make_shared<Connection>(executor, options.tls);
  spawn(executor, establish(shared_from_this(), conn));
}

void ClientState::fail(const std::shared_ptr<Connection>& c, Error error) {
  if (!c->open) return;
  c->open = false;
  c->turn.release();
  c->transport.close();
  c->stop_lookup.emit(asio::cancellation_type::terminal);
  c->deadline.cancel();
  c->ping_timer.cancel();
  c->flush_timer.cancel();
  c->writable.notify();
  c->read_room.notify();
  if (conn != c) return;
  conn.reset();
  if (loop_alive && options.on_connection_error) options.on_connection_error(error);
  if (loop_alive) pending_error = std::move(error);
  event_ready.notify();
}

void ClientState::close() {
  loop_alive = false;
  if (conn) fail(conn, Error("event loop dropped"));
  requests.clear();
  queued_publishes = 0;
  events.clear();
  pending_error.reset();
  room.notify();
  event_ready.notify();
}

// ---------------------------------------------------------------------------------------

namespace {

// 20112 as "20,112": sizes in errors are read by people.
std::string with_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

// A packet beyond the server's Maximum Packet Size would make the server close the
// connection (and publish the will), again at every reconnection: refused here instead.
std::expected<void, Error> fits_server_limit(const ClientState& state, std::size_t packet_size) {
  if (!state.server_maximum_packet || packet_size <= *state.server_maximum_packet) return {};
  return std::unexpected(Error("packet of " + with_thousands(packet_size) + " bytes exceeds the server's maximum packet size of " +
                               with_thousands(*state.server_maximum_packet)));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> Client::publish(std::string topic, QoS qos, bool retain, Bytes payload) {
  std::shared_ptr<ClientState> state = state_;
  if (auto valid = check_topic_name(topic); !valid) co_return valid;
  const std::size_t size = publish_size(topic.size(), payload.size(), qos);
  if (size > max_remaining_length)
    co_return std::unexpected(Error("payload too large: " + std::to_string(payload.size()) + " bytes"));
  if (auto fits = fits_server_limit(*state, size); !fits) co_return fits;
  if (!state->loop_alive) co_return std::unexpected(closed_error());
  if (state->queued_publishes >= state->capacity) stats::queue_full();
  while (state->queued_publishes >= state->capacity) {
    co_await state->room.wait();
    if (!state->loop_alive) co_return std::unexpected(closed_error());
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(Error("publish cancelled"));
    // A connection made meanwhile may have told a limit.
    if (auto fits = fits_server_limit(*state, size); !fits) co_return fits;
  }
  state->requests.push_back(PublishRequest{std::move(topic), std::move(payload), qos, retain});
  ++state->queued_publishes;
  state->request_added();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Client::subscribe(std::string filter, QoS qos) {
  co_return subscribe_now(std::move(filter), qos);
}

std::expected<void, Error> Client::publish_now(std::string topic, QoS qos, bool retain, Bytes payload) {
  if (auto valid = check_topic_name(topic); !valid) return valid;
  const std::size_t size = publish_size(topic.size(), payload.size(), qos);
  if (size > max_remaining_length)
    return std::unexpected(Error("payload too large: " + std::to_string(payload.size()) + " bytes"));
  if (auto fits = fits_server_limit(*state_, size); !fits) return fits;
  if (!state_->loop_alive) return std::unexpected(closed_error());
  state_->requests.push_back(PublishRequest{std::move(topic), std::move(payload), qos, retain});
  ++state_->queued_publishes;
  state_->request_added();
  return {};
}

std::expected<void, Error> Client::subscribe_now(std::string filter, QoS qos, std::uint8_t retain_handling) {
  if (auto valid = check_topic_filter(filter); !valid) return valid;
  if (!state_->loop_alive) return std::unexpected(closed_error());
  state_->requests.push_back(SubscribeRequest{std::move(filter), qos, retain_handling});
  state_->request_added();
  return {};
}

std::expected<void, Error> Client::disconnect(std::uint8_t reason_code) {
  if (!state_->loop_alive) return std::unexpected(closed_error());
  state_->requests.push_back(DisconnectRequest{reason_code});
  state_->request_added();
  return {};
}

void Client::discard_queued() {
  state_->requests.clear();
  state_->queued_publishes = 0;
  state_->room.notify();
}

std::size_t Client::queued_publishes() const { return state_->queued_publishes; }

EventLoop::EventLoop(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventLoop::~EventLoop() {
  if (state_) state_->close();
}

namespace {

// The body of every poll. `stoppable`: nullopt once the stop token is cancelled and nothing
// waits; and a cancellation of the awaiting coroutine throws instead of being an error.
// nullopt also once `deadline` has passed and nothing waits.
asio::awaitable<std::optional<std::expected<Event, Error>>> next_polled(
    std::shared_ptr<ClientState> state, bool stoppable, Clock::time_point deadline = Clock::time_point::max()) {
  for (;;) {
    if (!state->events.empty()) {
      Event event = std::move(state->events.front());
      state->events.pop_front();
      if (state->conn) state->conn->read_room.notify();
      co_return event;
    }
    if (state->pending_error) {
      Error error = std::move(*state->pending_error);
      state->pending_error.reset();
      co_return std::unexpected(std::move(error));
    }
    if (stoppable && state->stop_requested) co_return std::nullopt;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return std::nullopt;
    if (!state->loop_alive) co_return std::unexpected(closed_error());
    if (!state->conn) {
      // The attempt may fail before its first wait (say, a client id that cannot be sent):
      // look at the state again before waiting.
      state->start_connection();
      continue;
    }
    co_await state->event_ready.wait_until(deadline);
    // Cancelled: leave every event where it is for a later poll.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      if (stoppable) throw std::system_error(asio::error::operation_aborted);
      co_return std::unexpected(Error("poll cancelled"));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<Event, Error>> EventLoop::poll() {
  if (!state_) co_return std::unexpected(Error("event loop moved away"));
  co_return std::move(*co_await next_polled(state_, false));
}

namespace {

asio::awaitable<std::optional<std::expected<Event, Error>>> moved_away() {
  co_return std::unexpected(Error("event loop moved away"));
}

// One wait for the loop's whole life instead of a fresh wait, withdrawn again, at every poll
// (a poll follows every written batch).
void watch_stop_token(const std::shared_ptr<ClientState>& state, const CancellationToken& token) {
  if (state->stop_token) return;
  state->stop_token = token;
  token.cancelled(asio::bind_executor(state->executor, [weak = std::weak_ptr<ClientState>(state)](std::error_code ec) {
    if (ec) return;
    if (auto state = weak.lock()) {
      state->stop_requested = true;
      state->event_ready.notify();
    }
  }));
}

}  // namespace

// Plain functions handing over the one coroutine that polls: a poll follows every written
// batch, and a frame of their own would be allocated each time.
asio::awaitable<std::optional<std::expected<Event, Error>>> EventLoop::poll_until(const CancellationToken& token) {
  return poll_until(token, Clock::time_point::max());
}

asio::awaitable<std::optional<std::expected<Event, Error>>> EventLoop::poll_until(const CancellationToken& token,
                                                                                  Clock::time_point deadline) {
  if (!state_) return moved_away();
  watch_stop_token(state_, token);
  return next_polled(state_, true, deadline);
}

asio::awaitable<std::optional<std::expected<Event, Error>>> EventLoop::poll_before(Clock::time_point deadline) {
  if (!state_) return moved_away();
  return next_polled(state_, false, deadline);
}

std::pair<Client, EventLoop> make_client(asio::any_io_executor executor, Options options, std::size_t capacity) {
  auto state = std::make_shared<ClientState>(std::move(executor), std::move(options), capacity);
  return {Client(state), EventLoop(state)};
}

}  // namespace radaz_ivozo::mqtt
