/*
 * Implements both halves of the client over one shared ClientState. Client methods check a
 * request, push it onto state.requests and call request_added; publishes also count in
 * queued_publishes, which is weighed against the capacity. Every EventLoop poll runs next_polled,
 * which hands out events first, then a pending error, then looks at stop, deadline, room and
 * connection, starts a connection when there is none, and otherwise waits on event_ready. Closing
 * the state, from close(), the destructor or a move assignment, clears loop_alive, so every later
 * Client call fails with closed_error.
 */
#include "mqtt/client.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>

#include "mqtt/client_state.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

Error closed_error() { return Error("client closed: event loop dropped"); }

// The first rule broken is the one reported, with wildcards checked before emptiness.
std::expected<void, Error> check_topic_name(const std::string& topic) {
  if (topic.find_first_of("+#") != std::string::npos)
    return std::unexpected(Error("invalid topic name: wildcard characters are not allowed in topic names"));
  if (topic.empty()) return std::unexpected(Error("invalid topic name: empty"));
  if (topic.size() > max_field) return std::unexpected(Error("invalid topic name: longer than 65535 bytes"));
  if (!is_utf8_without_nul(topic)) return std::unexpected(Error("invalid topic name: not valid UTF-8"));
  return {};
}

// Unlike topic names, filters may hold "+" and "#".
std::expected<void, Error> check_topic_filter(const std::string& filter) {
  if (filter.empty()) return std::unexpected(Error("invalid topic filter: empty"));
  if (filter.size() > max_field) return std::unexpected(Error("invalid topic filter: longer than 65535 bytes"));
  if (!is_utf8_without_nul(filter)) return std::unexpected(Error("invalid topic filter: not valid UTF-8"));
  return {};
}

// 20112 as "20,112": sizes in errors are read by people.
std::string with_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 20112, five digits, a comma goes before index 2, where three digits remain: "20,112".
    if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

// A packet beyond the server's Maximum Packet Size would make the server close the
// connection (and publish the will), again at every reconnection: refused here instead.
std::expected<void, Error> fits_server_limit(const ClientState& state, std::size_t packet_size) {
  // Until a CONNACK states a Maximum Packet Size, any size passes.
  if (!state.server_maximum_packet || packet_size <= *state.server_maximum_packet) return {};
  return std::unexpected(Error("packet of " + with_thousands(packet_size) + " bytes exceeds the server's maximum packet size of " +
                               with_thousands(*state.server_maximum_packet)));
}

// Whether a publish may be queued: the packet's size when it may, else why not.
std::expected<std::size_t, Error> check_publish(const ClientState& state, const std::string& topic,
                                                const Bytes& payload, QoS qos) {
  if (auto valid = check_topic_name(topic); !valid) return std::unexpected(std::move(valid).error());
  const std::size_t size = publish_size(topic, payload, qos);
  // A size past max_remaining_length cannot be encoded at all, so it is checked before the
  // server's limit.
  if (size > max_remaining_length)
    return std::unexpected(Error("payload too large: " + std::to_string(payload.size()) + " bytes"));
  if (auto fits = fits_server_limit(state, size); !fits) return std::unexpected(std::move(fits).error());
  // The loop is checked last, so an invalid topic is reported as such even after close.
  if (!state.loop_alive) return std::unexpected(closed_error());
  return size;
}

void enqueue_publish(ClientState& state, PublishRequest request) {
  state.requests.push_back(std::move(request));
  // Only publishes are counted; subscriptions and DISCONNECT requests do not use up the capacity.
  ++state.queued_publishes;
  state.request_added();
}

}  // namespace

std::expected<Queued, Error> Client::publish(std::string& topic, Bytes& payload, QoS qos, bool retain,
                                             std::size_t over_capacity) {
  ClientState& state = *state_;
  auto size = check_publish(state, topic, payload, qos);
  if (!size) return std::unexpected(std::move(size).error());
  // With capacity 100 and over_capacity 5, a publish is still queued at 104 waiting (104-100 is 4)
  // and refused at 105; the subtraction runs only once queued_publishes reaches capacity, so it
  // cannot wrap, and kUnbounded is never Full.
  if (state.queued_publishes >= state.capacity && state.queued_publishes - state.capacity >= over_capacity)
    return Queued::Full;
  // Topic and payload are moved only after every check, so on an error or Full the caller's
  // strings are left as they were.
  enqueue_publish(state, PublishRequest{std::move(topic), std::move(payload), qos, retain});
  return Queued::Yes;
}

asio::awaitable<std::expected<void, Error>> Client::room() {
  // Its own shared_ptr keeps the state alive across the waits even if this Client is destroyed
  // meanwhile.
  std::shared_ptr<ClientState> state = state_;
  if (!state->loop_alive) co_return std::unexpected(closed_error());
  // The condition is tested again after every wake, since a notify does not promise room for this
  // caller.
  while (state->queued_publishes >= state->capacity) {
    co_await state->room.wait();
    if (!state->loop_alive) co_return std::unexpected(closed_error());
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(Error("publish cancelled"));
  }
  co_return std::expected<void, Error>{};
}

std::expected<void, Error> Client::subscribe(std::string filter, QoS qos, std::uint8_t retain_handling,
                                             bool retain_as_published) {
  if (auto valid = check_topic_filter(filter); !valid) return valid;
  if (!state_->loop_alive) return std::unexpected(closed_error());
  state_->requests.push_back(SubscribeRequest{std::move(filter), qos, retain_handling, retain_as_published});
  state_->request_added();
  return {};
}

std::expected<void, Error> Client::disconnect(ReasonCode reason_code) {
  if (!state_->loop_alive) return std::unexpected(closed_error());
  state_->requests.push_back(DisconnectRequest{reason_code});
  state_->request_added();
  return {};
}

// room_made wakes any room() waiter, now that the count is zero.
void Client::discard_queued() {
  state_->requests.clear();
  state_->queued_publishes = 0;
  state_->room_made();
}

std::size_t Client::queued_publishes() const { return state_->queued_publishes; }

// Both notifies wake a suspended room() or poll, so it sees loop_alive false and ends with
// closed_error instead of waiting on a dead loop.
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

EventLoop::EventLoop(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
  if (this != &other) {
    // Replacing a live loop closes the state it held, as the destructor would.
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
// nullopt also once `wake` says so and nothing waits.
asio::awaitable<std::optional<std::expected<Incoming, Error>>> next_polled(std::shared_ptr<ClientState> state,
                                                                        bool stoppable, EventLoop::Wake wake = {}) {
  const Clock::time_point deadline = wake.deadline;
  for (;;) {
    if (!state->events.empty()) {
      Incoming event = std::move(state->events.front());
      state->events.pop_front();
      // Taking an event makes room in the event queue, so the connection's reading, stopped while
      // events pile up, may resume.
      if (state->conn) state->conn->read_room.notify();
      co_return event;
    }
    // The error comes after the events, so what arrived before a failure is delivered first.
    if (state->pending_error) {
      Error error = std::move(*state->pending_error);
      state->pending_error.reset();
      co_return std::unexpected(std::move(error));
    }
    // Stop and deadline are looked at only after events and errors, so what already waits is never
    // lost to a nullopt.
    if (stoppable && state->stop_requested) co_return std::nullopt;
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return std::nullopt;
    if (wake.room && state->queued_publishes < state->capacity) co_return std::nullopt;
    // A closed loop fails only polls that would connect; the others wait for the deadline or the
    // token.
    if (!state->loop_alive && wake.connect) co_return std::unexpected(closed_error());
    if (!state->conn && wake.connect) {
      // The attempt may fail before its first wait (say, a client id that cannot be sent):
      // look at the state again before waiting.
      state->start_connection();
      continue;
    }
    // The flag is set only for the length of the wait and cleared after it.
    state->poller_wants_room = wake.room;
    co_await state->event_ready.wait_until(deadline);
    state->poller_wants_room = false;
    // Cancelled: leave every event where it is for a later poll.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // Only stoppable polls throw; poll_before reports cancellation as an error.
      if (stoppable) throw std::system_error(asio::error::operation_aborted);
      co_return std::unexpected(Error("poll cancelled"));
    }
  }
}

asio::awaitable<std::optional<std::expected<Incoming, Error>>> moved_away() {
  co_return std::unexpected(Error("event loop moved away"));
}

// One wait for the loop's whole life instead of a fresh wait, withdrawn again, at every poll
// (a poll follows every written batch).
void watch_stop_token(const std::shared_ptr<ClientState>& state, const CancellationToken& token) {
  // Only the first token is registered; tokens passed later are ignored.
  if (state->stop_token) return;
  state->stop_token = token;
  // A weak_ptr, so the pending wait does not keep the state alive once both halves are gone.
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
asio::awaitable<std::optional<std::expected<Incoming, Error>>> EventLoop::poll_until(const CancellationToken& token) {
  return poll_until(token, Clock::time_point::max());
}

asio::awaitable<std::optional<std::expected<Incoming, Error>>> EventLoop::poll_until(const CancellationToken& token,
                                                                                  Clock::time_point deadline) {
  // A moved-from loop has no state, and its poll returns the error "event loop moved away".
  if (!state_) return moved_away();
  watch_stop_token(state_, token);
  return next_polled(state_, true, Wake{.deadline = deadline});
}

asio::awaitable<std::optional<std::expected<Incoming, Error>>> EventLoop::poll_until(const CancellationToken& token,
                                                                                  Wake wake) {
  if (!state_) return moved_away();
  watch_stop_token(state_, token);
  return next_polled(state_, true, wake);
}

void EventLoop::close() {
  if (state_) state_->close();
}

bool EventLoop::drop(Error error) {
  // Returns false without effect when no connection is up.
  if (!state_ || !state_->conn) return false;
  state_->fail(state_->conn, std::move(error), false);
  return true;
}

asio::awaitable<std::optional<std::expected<Incoming, Error>>> EventLoop::poll_before(Clock::time_point deadline) {
  if (!state_) return moved_away();
  // Not stoppable, so the stop token is neither registered nor checked: it keeps running after a
  // stop.
  return next_polled(state_, false, Wake{.deadline = deadline});
}

std::pair<Client, EventLoop> make_client(asio::any_io_executor executor, Options options, std::size_t capacity) {
  // Both halves share one state, and no connection is opened until the first poll.
  auto state = std::make_shared<ClientState>(std::move(executor), std::move(options), capacity);
  return {Client(state), EventLoop(state)};
}

}  // namespace radaz_ivozo::mqtt
