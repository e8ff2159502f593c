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

// Largest packet accepted from the server unless the options announce one. Without an
// announced maximum a larger packet is legal for the server to send, but nothing the
// simulator subscribes to comes near it, and the bound keeps a broken or hostile peer from
// growing the read buffer at will.
constexpr std::size_t default_max_incoming_packet = 1 << 20;
// Acknowledgements that may wait unwritten before the connection stops reading.
constexpr std::size_t max_pending_control = 64 * 1024;

// In DISCONNECT, code 0 reads "normal disconnection" rather than "success".
std::string disconnect_reason_name(std::uint8_t code) {
  return code == 0 ? "NormalDisconnection" : reason_code_name(code);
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
      conn->writable.notify();
      conn->ping_timer.cancel();  // the keep-alive waits for the CONNACK to start counting
    }
    void operator()(Publish& p) {
      if (p.qos == QoS::AtLeastOnce) conn->queue_control(PubAck{*p.packet_id, 0});
      if (p.qos == QoS::ExactlyOnce) conn->queue_control(PubRec{*p.packet_id, 0});
      state.push_event(Incoming{std::move(p)});
    }
    void operator()(PubRel& p) {
      conn->queue_control(PubComp{p.packet_id, 0});
      state.push_event(Incoming{p});
    }
    void operator()(PubAck& p) {
      conn->release_id(p.packet_id);
      state.push_event(Incoming{p});
    }
    void operator()(PubRec& p) {
      if (p.reason_code < 0x80) {
        conn->queue_control(PubRel{p.packet_id, 0});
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
      state->fail(conn, link_failure(*conn, ec));
      co_return;
    }
    conn->in_end += n;
  }
}

}  // namespace radaz_ivozo::mqtt
