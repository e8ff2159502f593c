#include "stats/metrics_endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace radaz_ivozo::stats {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Longest request head taken: a scraper's fits many times over, and a connection never
// holds more than this.
constexpr std::size_t kLongestHead = 8 * 1024;
// What a connection closed after an answer may still send before it is cut off.
constexpr std::size_t kLongestDrain = 64 * 1024;
// After a failed accept (out of file descriptors, say): a pause rather than a busy loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Request {
  std::string_view method;
  std::string_view path;
  bool keep_alive = true;
};

// The request line and the headers that matter here, from a head without its blank line;
// nullopt when it is not HTTP/1.x.
std::optional<Request> parse_head(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1) return std::nullopt;
  Request request;
  request.method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  request.path = target.substr(0, target.find('?'));
  request.keep_alive = version == "HTTP/1.1";
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (equal_ignoring_case(name, "connection")) {
      if (equal_ignoring_case(value, "close")) request.keep_alive = false;
      if (equal_ignoring_case(value, "keep-alive")) request.keep_alive = true;
    } else if ((equal_ignoring_case(name, "content-length") && value != "0") ||
               equal_ignoring_case(name, "transfer-encoding")) {
      // Nothing here takes a body, and one left unread would be taken for the next request.
      request.keep_alive = false;
    }
  }
  return request;
}

std::string answer(std::string_view status, std::string_view content_type, const std::string& body, bool with_body,
                   bool keep_alive, std::string_view extra_headers = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

}  // namespace

struct MetricsEndpoint::Impl {
  Impl(std::shared_ptr<prometheus::Collectable> c, EndpointLimits l) : collectable(std::move(c)), limits(l) {}

  // The context first: destroyed last, it takes the connections' coroutines with it.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<prometheus::Collectable> collectable;
  EndpointLimits limits;
  std::size_t connections = 0;
  std::uint16_t port = 0;
  std::thread thread;

  std::string exposition() const {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, collectable->Collect());
    return std::move(out).str();
  }

  // The answer to one request head, and whether the connection goes on after it.
  std::pair<std::string, bool> respond(std::string_view head) const {
    auto request = parse_head(head);
    if (!request) return {answer("400 Bad Request", "text/plain; charset=utf-8", "Bad Request\n", true, false), false};
    const bool get = request->method == "GET", head_only = request->method == "HEAD";
    if (!get && !head_only)
      return {answer("405 Method Not Allowed", "text/plain; charset=utf-8", "Method Not Allowed\n", true,
                     request->keep_alive, "Allow: GET, HEAD\r\n"),
              request->keep_alive};
    if (request->path != "/metrics")
      return {answer("404 Not Found", "text/plain; charset=utf-8", "Not Found\n", get, request->keep_alive),
              request->keep_alive};
    return {answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", exposition(), get, request->keep_alive),
            request->keep_alive};
  }
};

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  // From now on, the connection must make progress within `timeout`, or it is closed: the
  // pending read or write then ends with an error.
  void arm(std::chrono::milliseconds timeout, const std::shared_ptr<Connection>& self) {
    deadline.expires_after(timeout);
    deadline.async_wait([weak = std::weak_ptr<Connection>(self)](std::error_code ec) {
      auto c = weak.lock();
      // A wait that completed just before the deadline was moved is not the deadline.
      if (ec || !c || c->deadline.expiry() > Clock::now()) return;
      std::error_code ignored;
      c->socket.close(ignored);
    });
  }

  tcp::socket socket;
  asio::steady_timer deadline;
  std::string in;
};

asio::awaitable<void> serve(MetricsEndpoint::Impl& endpoint, std::shared_ptr<Connection> c) {
  bool answered_last = false;  // the connection ends after an answer, not on an error
  for (bool keep_alive = true; keep_alive;) {
    c->arm(endpoint.limits.request_timeout, c);
    auto [read_ec, head_size] =
        co_await asio::async_read_until(c->socket, asio::dynamic_buffer(c->in, kLongestHead), "\r\n\r\n", use_tuple);
    std::string out;
    if (read_ec == asio::error::not_found) {
      out = answer("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                   "Request Header Fields Too Large\n", true, false);
      keep_alive = false;
    } else if (read_ec) {
      break;
    } else {
      auto [text, go_on] = endpoint.respond(std::string_view(c->in).substr(0, head_size - 4));
      out = std::move(text);
      keep_alive = go_on;
      c->in.erase(0, head_size);
    }
    c->arm(endpoint.limits.request_timeout, c);
    auto [write_ec, written] = co_await asio::async_write(c->socket, asio::buffer(out), use_tuple);
    if (write_ec) break;
    answered_last = !keep_alive;
  }
  std::error_code ignored;
  if (answered_last) {
    // Closed with bytes unread (a body, the rest of a long head), the socket would send a
    // reset, and the client could lose the answer before reading it: say the end first and
    // drop what still comes, for a bounded time and amount.
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    c->arm(endpoint.limits.request_timeout, c);
    std::size_t drained = 0;
    while (drained < kLongestDrain) {
      char sink[1024];
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      drained += n;
    }
  }
  c->socket.close(ignored);
  c->deadline.cancel();
  --endpoint.connections;
}

asio::awaitable<void> accept_loop(MetricsEndpoint::Impl& endpoint) {
  for (;;) {
    auto [ec, socket] = co_await endpoint.acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !endpoint.acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(endpoint.io, kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (endpoint.connections >= endpoint.limits.max_connections) continue;  // closed as it goes
    ++endpoint.connections;
    asio::co_spawn(endpoint.io, serve(endpoint, std::make_shared<Connection>(std::move(socket))), asio::detached);
  }
}

}  // namespace

std::string MetricsEndpoint::listening_address(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::expected<std::unique_ptr<MetricsEndpoint>, Error> MetricsEndpoint::start(
    const std::string& address, std::uint16_t port, std::shared_ptr<prometheus::Collectable> collectable,
    EndpointLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(collectable), limits);
  auto fail = [&](const std::error_code& ec) {
    return std::unexpected(Error("cannot listen on " + listening_address(address, port) + ": " + ec.message()));
  };
  std::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(ec);
  const tcp::endpoint where(ip, port);
  if (impl->acceptor.open(where.protocol(), ec); ec) return fail(ec);
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (impl->acceptor.bind(where, ec); ec) return fail(ec);
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  impl->thread = std::thread([&io = impl->io] { io.run(); });
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(impl)));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsEndpoint::~MetricsEndpoint() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MetricsEndpoint::port() const { return impl_->port; }

}  // namespace radaz_ivozo::stats
