#include <algorithm>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include <asio/buffer.hpp>

#include "mqtt/connection_loops.hpp"

namespace radaz_ivozo::mqtt {

namespace {

// Largest packet taken whole from the server unless the options set one (and announce it in
// CONNECT). Without an announced maximum a larger packet is legal for the server to send,
// but nothing the simulator subscribes to comes near it, and the bound keeps a broken or
// hostile peer from growing the read buffer at will. A larger PUBLISH is skipped, anything
// else larger ends the connection.
constexpr std::size_t default_max_incoming_packet = 1 << 20;
// The buffer's size while the payload of a skipped PUBLISH streams through it: a few system
// calls per megabyte rather than thousands, and still little per connection.
constexpr std::size_t skip_chunk = 16 * 1024;
// Acknowledgements that may wait unwritten before the connection stops reading.
constexpr std::size_t max_pending_control = 64 * 1024;

// In DISCONNECT, code 0 reads "normal disconnection" rather than "success".
std::string disconnect_reason_name(ReasonCode code) {
  return code == ReasonCode::Success ? "NormalDisconnection" : reason_code_name(code);
}

// Reacts to one packet from the server. Returns normally also when it failed the
// connection; the caller checks conn->open.
void handle_packet(ClientState& state, const std::shared_ptr<Connection>& conn, Incoming packet) {
  if (!conn->connack_seen && !std::holds_alternative<ConnAck>(packet)) {
    std::ostringstream text;
    text << "protocol error: expected CONNACK, received " << packet;
    state.fail(conn, Error(text.str()));
    return;
  }
  struct Visitor {
    ClientState& state;
    const std::shared_ptr<Connection>& conn;

    void operator()(ConnAck& p) {
      if (conn->connack_seen) return state.fail(conn, Error("protocol error: second CONNACK"));
      conn->connack_seen = true;
      conn->deadline.cancel();
      conn->turn.release();
      const ReasonCode reason_code = p.reason_code;
      const ConnAckProperties properties = p.properties;
      state.push_event(std::move(p));
      if (reason_code != ReasonCode::Success)
        return state.fail(conn, Error(std::string("connection refused by server: ") + reason_code_name(reason_code)));
      if (properties.receive_maximum) conn->receive_maximum = *properties.receive_maximum;
      state.server_maximum_packet = properties.maximum_packet_size;
      // The server's keep alive overrides ours, 0 included.
      if (properties.server_keep_alive) conn->keep_alive = std::chrono::seconds(*properties.server_keep_alive);
      conn->writing = true;
      conn->writable.notify();
      conn->ping_timer.cancel();  // the keep-alive waits for the CONNACK to start counting
    }
    void operator()(Publish& p) {
      if (p.qos == QoS::AtLeastOnce) conn->queue_control(PubAck{*p.packet_id});
      if (p.qos == QoS::ExactlyOnce) conn->queue_control(PubRec{*p.packet_id});
      state.push_event(std::move(p));
    }
    void operator()(PubRel& p) {
      conn->queue_control(PubComp{p.packet_id});
      state.push_event(p);
    }
    void operator()(PubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(p);
    }
    void operator()(PubRec& p) {
      if (!is_failure(p.reason_code)) {
        conn->queue_control(PubRel{p.packet_id});
      } else {
        conn->release_id(p.packet_id);
      }
      state.push_event(p);
    }
    void operator()(PubComp& p) {
      conn->release_id(p.packet_id);
      state.push_event(p);
    }
    void operator()(SubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(std::move(p));
    }
    void operator()(UnsubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(std::move(p));
    }
    void operator()(PingResp& p) {
      conn->ping_outstanding = false;
      // The keep-alive sleeps until the answer's deadline; from now on the next PINGREQ
      // is due one keep alive after the last write, which may be much sooner.
      conn->ping_timer.cancel();
      state.push_event(p);
    }
    void operator()(Disconnect& p) {
      state.fail(conn, Error("server disconnected: " + disconnect_reason_name(p.reason_code)));
    }
    void operator()(Auth&) {
      state.fail(conn, Error("protocol error: AUTH packet from the server, but no authentication was asked for"));
    }
    void operator()(SkippedPublish&) {}  // never decoded: take_skipped_publish makes it
  };
  std::visit(Visitor{state, conn}, packet);
}

// Takes the header of a PUBLISH too large to hold, from the bytes of it in `available`, as
// if the whole packet had come: acknowledged, its topic alias recorded, then told as
// skipped. Returns how many of its bytes to drop after the header, or std::nullopt while the
// header has not arrived whole (`next_packet` then says how much to hold); an error ends the
// connection.
std::expected<std::optional<std::size_t>, Error> take_skipped_publish(ClientState& state,
                                                                      const std::shared_ptr<Connection>& conn,
                                                                      const FixedHeader& header,
                                                                      std::span<const std::uint8_t> available,
                                                                      std::size_t max_incoming_packet,
                                                                      std::size_t& next_packet) {
  auto body = available.subspan(header.header_size);
  auto head_size = publish_header_size(header.first_byte, body.first(std::min(body.size(), header.body_size)));
  if (!head_size) return std::unexpected(head_size.error());
  if (!*head_size) {
    // The topic and property lengths come first; whatever they say stays below the limit.
    next_packet = max_incoming_packet;
    return std::nullopt;
  }
  // A header that alone exceeds the limit would have to be held whole: not taken.
  const std::size_t held = header.header_size + **head_size;
  if (held > max_incoming_packet) return std::unexpected(Error(packet_too_large(header.packet_size(), max_incoming_packet)));
  if (available.size() < held) {
    next_packet = held;
    return std::nullopt;
  }
  auto packet = decode(header.first_byte, body.first(**head_size), conn->aliases);
  if (!packet) return std::unexpected(packet.error());
  SkippedPublish skipped{std::get<Publish>(std::move(*packet)), header.packet_size(), max_incoming_packet};
  const Publish& publish = skipped.publish;
  if (publish.qos == QoS::AtLeastOnce) conn->queue_control(PubAck{*publish.packet_id});
  if (publish.qos == QoS::ExactlyOnce) conn->queue_control(PubRec{*publish.packet_id});
  if (state.options.on_skipped_publish) state.options.on_skipped_publish(skipped);
  state.push_event(std::move(skipped));
  conn->in_begin += held;
  return header.packet_size() - held;
}

}  // namespace

Error link_failure(const Connection& conn, const std::error_code& ec) {
  std::string reason = conn.transport.describe_failure(ec);
  // A TLS 1.3 broker checks the client's certificate only after the handshake, and one that
  // wants a certificate it was not given hangs up then, with nothing more said.
  if (!conn.connack_seen && conn.transport.is_tls())
    reason += " before the CONNACK (does the broker require a client certificate?)";
  return Error(reason);
}

asio::awaitable<void> read_loop(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> conn) {
  Bytes& in = conn->in;
  // What the server sends a node is small (acknowledgements, PINGRESP, the odd NCMD), and a
  // group of thousands of nodes keeps one buffer per connection: start small, grow only for
  // a packet that needs it (below).
  const std::size_t read_chunk = std::max<std::size_t>(state->options.read_chunk, 16);
  const std::size_t max_incoming_packet =
      state->options.maximum_packet_size ? *state->options.maximum_packet_size : default_max_incoming_packet;
  in.resize(read_chunk);
  // Bytes of a skipped PUBLISH not read yet: dropped as they arrive.
  std::size_t to_skip = 0;
  for (;;) {
    // Handle every whole packet in the buffer; learn how big the next one is.
    std::size_t next_packet = 0;
    for (;;) {
      if (to_skip != 0) {
        const std::size_t dropped = std::min(to_skip, conn->in_end - conn->in_begin);
        conn->in_begin += dropped;
        to_skip -= dropped;
        if (to_skip != 0) break;
      }
      std::span<const std::uint8_t> available(in.data() + conn->in_begin, conn->in_end - conn->in_begin);
      auto header = read_fixed_header(available, max_incoming_packet);
      if (!header) {
        state->fail(conn, header.error());
        co_return;
      }
      if (!*header) break;
      if ((*header)->packet_size() > max_incoming_packet) {
        auto skip = take_skipped_publish(*state, conn, **header, available, max_incoming_packet, next_packet);
        if (!skip) {
          state->fail(conn, skip.error());
          co_return;
        }
        if (!*skip) break;
        to_skip = **skip;
        if (!conn->open) co_return;
        continue;
      }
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
    if (to_skip != 0) {
      if (in.size() < skip_chunk) in.resize(std::min(skip_chunk, std::max(in.size(), to_skip)));
    } else if (next_packet == 0) {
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

    if (conn->transport.is_tls()) {
      auto [ec, n] =
          co_await conn->transport.read_some(asio::buffer(in.data() + conn->in_end, in.size() - conn->in_end));
      if (!conn->open) co_return;
      if (ec) {
        state->fail(conn, link_failure(*conn, ec));
        co_return;
      }
      conn->in_end += n;
      continue;
    }
    // Plain TCP reads what has arrived and waits for more holding no buffer: with nothing
    // half read the buffer goes back for the wait, so thousands of idle connections keep
    // none (what the server sends a node is rare and small).
    if (in.empty()) in.resize(read_chunk);
    std::error_code ec;
    const std::size_t n = conn->transport.try_read(asio::buffer(in.data() + conn->in_end, in.size() - conn->in_end), ec);
    if (ec) {
      state->fail(conn, link_failure(*conn, ec));
      co_return;
    }
    conn->in_end += n;
    if (n == 0) {
      if (conn->in_end == 0 && to_skip == 0) Bytes().swap(in);
      auto [wait_ec] = co_await conn->transport.wait_readable();
      if (!conn->open) co_return;
      if (wait_ec) {
        state->fail(conn, link_failure(*conn, wait_ec));
        co_return;
      }
    }
  }
}

}  // namespace radaz_ivozo::mqtt
