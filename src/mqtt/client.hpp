#pragma once

// The MQTT 5 client that an edge node's engine drives. Two halves: Client handles (cheap
// copies, all feeding one bounded request queue) and one EventLoop (move-only, owned by the
// node's engine; the only thing that talks to the network).
//
// Both halves belong to one thread: every coroutine that uses them runs on the executor
// given to make_client, that of a single-threaded io_context, so the client needs no locks.
// Destroy the EventLoop there too (or while the io_context is not running).
//
// How it behaves, beyond the declarations below:
// - While a connection is up, its reading and writing run on that thread by themselves; poll
//   only hands over what happened. Queued requests go out in queue order, as many per write
//   as are waiting (up to 256 KiB), so a backlog costs one send call per batch. Requests
//   made within 1 ms of the previous write wait for that millisecond to pass (unless the
//   queue is half full), so a steady trickle costs about one send call per millisecond.
// - Reading stops while 1024 events wait unpolled, so an idle poller bounds memory.
// - Events are the packets the server sends; the CONNACK is always the first of a connection.
// - A PUBLISH larger than the incoming limit (Options::maximum_packet_size, 1 MiB when none)
//   is skipped: its header is taken as usual (acknowledged, a topic alias recorded), its
//   payload read and dropped, and it is told as a SkippedPublish event; the connection goes
//   on. Other packets larger than the limit, malformed packets, reason codes not valid for
//   their packet, DISCONNECT and AUTH from the server are connection errors.
// - QoS 1/2 PUBLISH are acknowledged by the client itself. Outgoing QoS 1/2 keep to the
//   server's receive maximum; they are not sent again after a reconnection (clean start).
// - A Server Keep Alive in the CONNACK replaces ours for the whole connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "lib/cancellation.hpp"
#include "lib/error.hpp"
#include "mqtt/connect_gate.hpp"
#include "mqtt/packets.hpp"
#include "mqtt/tls.hpp"

namespace radaz_ivozo::mqtt {

struct Options {
  std::string client_id;
  std::string host;
  std::uint16_t port = 1883;
  std::chrono::seconds keep_alive{60};
  bool clean_start = true;
  std::optional<LastWill> last_will;
  std::optional<std::string> username;
  std::shared_ptr<const std::string> password;  // one copy for every client of the process
  // TLS with this context (shared by every client); none: plain TCP.
  std::shared_ptr<TlsContext> tls;
  // The local address to connect from; none: the system's choice.
  std::optional<asio::ip::address> source_address;
  // Turns for connection attempts, shared by the clients of a process; none: no limit.
  std::shared_ptr<ConnectGate> gate;
  // Told of every connection error and refused CONNACK, on the client's executor.
  std::function<void(const Error&)> on_connection_error;
  // Told of every skipped PUBLISH (also an event), on the client's executor.
  std::function<void(const SkippedPublish&)> on_skipped_publish;
  // When set, called before every CONNECT (after the TCP connection is up), and its will goes
  // into that CONNECT instead of last_will: for a will that changes from one connection to
  // the next. Called on the client's executor.
  std::function<std::optional<LastWill>()> will_for_connect;
  // The largest packet taken from the server, announced in CONNECT (Maximum Packet Size) so
  // that the server drops what is larger instead of sending it; none: 1 MiB, not announced.
  std::optional<std::uint32_t> maximum_packet_size;
  // Bytes read at once while no packet needs more. Small by default, since a process of
  // thousands of nodes keeps one buffer per connection; a single subscriber of a busy
  // broker reads more per call.
  std::size_t read_chunk = 512;
  // Bounds of our own choice; tests shorten them.
  std::chrono::milliseconds connect_timeout{10'000};
  // How long a PINGREQ may stay unanswered before the link counts as lost.
  std::chrono::milliseconds pingresp_timeout{10'000};
  // What one second of keep alive lasts on the timer. Keep alive travels in whole seconds;
  // a shorter unit lets a test see pings come and go in milliseconds with the same bytes.
  std::chrono::milliseconds keep_alive_unit{1'000};
};

// The packet types (Bytes, QoS, LastWill, ConnAck, Publish, ..., Incoming) are in packets.hpp.
// A poll yields an Incoming: a packet from the server (not DISCONNECT or AUTH: they end the
// connection, which the poll reports as an error), or a PUBLISH skipped for its size.
// (Notices of written packets are not given: nothing waits for them, and each would wake
// the poller once per written batch.)

class ClientState;  // the queue and the connection, shared by both halves

// Whether a publish joined the request queue.
enum class Queued : std::uint8_t { Yes, Full };

// For a publish that may join the queue whatever it holds.
inline constexpr std::size_t kUnbounded = SIZE_MAX;

class Client {
 public:
  // Never waits: queues the PUBLISH, or says that the queue already holds its capacity plus
  // `over_capacity` publishes (then `topic` and `payload` are left as they were, for the
  // caller to wait for room() and try again, or to leave the message out). A caller that
  // queues a block which must stay whole bounds it itself and passes the block's size, or
  // kUnbounded. Fails when the event loop is gone ("client closed: event loop dropped"), the
  // topic name is not valid (contains "+" or "#", is empty or is not UTF-8 without U+0000), or
  // the packet would be larger than the Maximum Packet Size of the latest accepted CONNACK
  // ("packet of 20,112 bytes exceeds the server's maximum packet size of 10,000"; the
  // connection goes on). A publish queued before the limit was known and beyond it is
  // discarded unsent, as MQTT 5 asks of a packet too large to send.
  std::expected<Queued, Error> publish(std::string& topic, Bytes& payload, QoS qos, bool retain,
                                       std::size_t over_capacity = 0);
  // Completes once a publish within the capacity would find room. Fails when the event loop
  // is gone, and with "publish cancelled" when the awaiting coroutine is cancelled.
  asio::awaitable<std::expected<void, Error>> room();
  // Never waits: a subscription does not count against the capacity. Fails only when the
  // event loop is gone or the filter is empty or not UTF-8.
  std::expected<void, Error> subscribe(std::string filter, QoS qos, std::uint8_t retain_handling = 0,
                                      bool retain_as_published = false);
  // Queues a DISCONNECT behind what is queued. Once it is written the connection is closed
  // and its end is the next poll's error, "disconnected by client".
  std::expected<void, Error> disconnect(ReasonCode reason_code);
  // Drops every request not yet written (publishes, subscriptions, a DISCONNECT): after a
  // connection is lost, what was queued for it belongs to a session that no longer exists.
  void discard_queued();
  // Publishes queued and not yet written.
  std::size_t queued_publishes() const;

 private:
  friend std::pair<Client, class EventLoop> make_client(asio::any_io_executor, Options, std::size_t);
  explicit Client(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<ClientState> state_;
};

class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();  // closes the connection (no DISCONNECT); handles fail from then on

  // The next event, or a connection error. Connects first when there is no connection
  // (first poll, or the poll after an error). Completes without suspending when an event is
  // already waiting. Cancelling a pending poll is safe: it takes nothing from the events, the
  // connection goes on, and the next poll continues where this one stopped. One poller at
  // a time.
  //
  // nullopt once `token` is cancelled and no event or error waits to be polled (what waits
  // comes first). The token is watched by one wait for the event loop's life, registered by
  // the first call: pass the same token every time. Throws std::system_error
  // (operation_aborted) when the awaiting coroutine is cancelled.
  asio::awaitable<std::optional<std::expected<Incoming, Error>>> poll_until(const CancellationToken& token);
  // The same, and nullopt too once `deadline` has passed with nothing to poll: the token
  // tells the two apart. One timer wait, so a caller with its own schedule needs no race.
  asio::awaitable<std::optional<std::expected<Incoming, Error>>> poll_until(const CancellationToken& token,
                                                                         std::chrono::steady_clock::time_point deadline);
  // What else ends a poll with nullopt, for a caller that waits for several things at once
  // (an edge node's engine: its events, its entities' intervals, room in its queue).
  struct Wake {
    // nullopt once this has passed with nothing to poll.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // nullopt once a publish within the capacity would find room.
    bool room = false;
    // false: no connection attempt is started; while there is no connection (a pause before
    // the next attempt, or the loop closed) the poll only waits for the deadline or the token.
    bool connect = true;
  };
  // The same as poll_until(token, deadline), with more reasons to wake: the token, the
  // deadline and the queue tell them apart.
  asio::awaitable<std::optional<std::expected<Incoming, Error>>> poll_until(const CancellationToken& token, Wake wake);
  // A poll that ignores the token: nullopt once `deadline` has passed with nothing to poll.
  // For the last exchanges of a connection after the stop. A cancelled wait ends in the
  // error "poll cancelled" instead of throwing.
  asio::awaitable<std::optional<std::expected<Incoming, Error>>> poll_before(std::chrono::steady_clock::time_point deadline);

  // What destroying the loop does (the connection ends without DISCONNECT, what was queued is
  // dropped, handles fail from now on), while the loop stays for waits that do not connect.
  void close();
  // Ends the connection now without DISCONNECT, as a failing network would (the broker
  // publishes the will): the next poll reports `error`, the one after it connects again, and
  // what was queued stays queued. Whether there was a connection to end.
  bool drop(Error error);

 private:
  friend std::pair<Client, EventLoop> make_client(asio::any_io_executor, Options, std::size_t);
  explicit EventLoop(std::shared_ptr<ClientState> state);
  std::shared_ptr<ClientState> state_;
};

// Opens no connection: the first poll does. `executor` is the node's.
std::pair<Client, EventLoop> make_client(asio::any_io_executor executor, Options options, std::size_t capacity);

}  // namespace radaz_ivozo::mqtt
