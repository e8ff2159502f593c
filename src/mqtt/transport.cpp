#include "mqtt/transport.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mqtt/tls_context.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// OpenSSL straight on the socket's descriptor: no buffers between the two but the record
// buffers OpenSSL makes for a record in flight, which SSL_MODE_RELEASE_BUFFERS frees once it
// has gone. (Asio's TLS stream keeps four 17 KiB buffers per connection for its whole life:
// most of what an idle TLS node held.) When OpenSSL wants the socket readable or writable,
// the coroutine waits for that on the socket and asks again.
class TlsStream {
 public:
  TlsStream(tcp::socket& socket, TlsContext& context) : socket_(socket), ssl_(context.new_ssl(socket.native_handle())) {}
  ~TlsStream() { ::SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() const { return ssl_; }

  asio::awaitable<std::error_code> handshake() {
    auto [ec, ignored] = co_await perform([](SSL* ssl, void*, std::size_t) { return ::SSL_connect(ssl); }, nullptr, 0);
    co_return ec;
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    return perform([](SSL* ssl, void* data, std::size_t size) { return ::SSL_read(ssl, data, clamp(size)); },
                   buffer.data(), buffer.size());
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write(asio::const_buffer buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
      auto [ec, n] = co_await perform(
          [](SSL* ssl, void* data, std::size_t size) { return ::SSL_write(ssl, data, clamp(size)); },
          const_cast<char*>(static_cast<const char*>(buffer.data())) + total, buffer.size() - total);
      total += n;
      if (ec) co_return std::tuple{ec, total};
    }
    co_return std::tuple{std::error_code(), total};
  }

 private:
  static int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

  // Runs `op` until it gets somewhere, waiting on the socket for what OpenSSL asks for.
  // Errors come in the words Asio's TLS stream gave them, which describe_failure and the
  // messages users see are made from.
  template <typename Op>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> perform(Op op, void* data, std::size_t size) {
    while (true) {
      // Closed under us: the descriptor's number may already belong to another connection.
      if (!socket_.is_open()) co_return std::tuple{std::error_code(asio::error::operation_aborted), std::size_t{0}};
      ::ERR_clear_error();
      errno = 0;
      const int result = op(ssl_, data, size);
      if (result > 0) co_return std::tuple{std::error_code(), static_cast<std::size_t>(result)};
      const int ssl_error = ::SSL_get_error(ssl_, result);
      const int saved_errno = errno;
      const unsigned long reason = ::ERR_get_error();
      tcp::socket::wait_type wait;
      if (ssl_error == SSL_ERROR_WANT_READ) {
        wait = tcp::socket::wait_read;
      } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
        wait = tcp::socket::wait_write;
      } else {
        co_return std::tuple{failure(ssl_error, reason, saved_errno), std::size_t{0}};
      }
      auto [wait_ec] = co_await socket_.async_wait(wait, nothrow);
      if (wait_ec) co_return std::tuple{std::error_code(wait_ec), std::size_t{0}};
    }
  }

  static std::error_code failure(int ssl_error, unsigned long reason, int saved_errno) {
    // The broker hung up without a close_notify (most do, as they drop a client).
    if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return asio::ssl::error::stream_truncated;
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (ssl_error == SSL_ERROR_SYSCALL && reason == 0) {
      if (saved_errno != 0) return std::error_code(saved_errno, std::system_category());
      return asio::ssl::error::stream_truncated;
    }
    if (reason != 0) return std::error_code(static_cast<int>(reason), asio::error::get_ssl_category());
    return asio::ssl::error::unexpected_result;
  }

  tcp::socket& socket_;
  SSL* ssl_;
};

std::string describe(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::eof) return "connection closed by server";
  if (ec == asio::error::broken_pipe) return "connection closed by server (broken pipe)";
  if (ec == asio::error::timed_out) return "connection timed out";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::no_descriptors) return "too many open files (EMFILE)";
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Transport::Transport(const asio::any_io_executor& executor, std::shared_ptr<TlsContext> tls)
    : socket_(executor), context_(std::move(tls)) {}

Transport::~Transport() = default;

asio::awaitable<std::expected<void, Error>> Transport::connect(const tcp::resolver::results_type& endpoints,
                                                               const std::optional<asio::ip::address>& source) {
  std::optional<std::error_code> last;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    if (source && source->is_v4() != endpoint.address().is_v4()) continue;
    std::error_code ec;
    socket_.close(ec);
    socket_.open(endpoint.protocol(), ec);
    if (ec) co_return std::unexpected(Error(describe(ec)));
    if (source) {
      // The local port is then chosen at connect time for this destination, not reserved
      // at bind time for every destination: one address serves its whole port range.
      const int on = 1;
      ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      socket_.bind(tcp::endpoint(*source, 0), ec);
      if (ec) co_return std::unexpected(Error("cannot bind to source address " + source->to_string() + ": " + describe(ec)));
    }
    auto [connect_ec] = co_await socket_.async_connect(endpoint, nothrow);
    if (!connect_ec) co_return std::expected<void, Error>{};
    last = connect_ec;
  }
  if (!last) {
    co_return std::unexpected(Error(source ? "no address of the broker is of the family of source address " + source->to_string()
                                           : std::string("no address for the broker")));
  }
  co_return std::unexpected(Error(describe(*last)));
}

asio::awaitable<std::expected<void, Error>> Transport::start() {
  std::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // try_write sends at once or not at all; it must never block the thread.
  socket_.non_blocking(true, ec);
  if (ec) co_return std::unexpected(Error(describe(ec)));
  if (!context_) co_return std::expected<void, Error>{};

  tls_ = std::make_unique<TlsStream>(socket_, *context_);
  SSL* ssl = tls_->native_handle();
  const std::error_code handshake_ec = co_await tls_->handshake();
  if (handshake_ec) {
    std::optional<std::string> reason = describe_tls_error(handshake_ec, ssl);
    if (!reason) reason = handshake_ec == asio::ssl::error::stream_truncated ? "connection closed by server" : describe(handshake_ec);
    co_return std::unexpected(Error("TLS handshake failed: " + *reason));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::read_some(asio::mutable_buffer buffer) {
  if (tls_) co_return co_await tls_->read_some(buffer);
  co_return co_await socket_.async_read_some(buffer, nothrow);
}

std::size_t Transport::try_read(asio::mutable_buffer buffer, std::error_code& ec) {
  ec.clear();
  const std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return n;
}

asio::awaitable<std::tuple<std::error_code>> Transport::wait_readable() {
  return socket_.async_wait(tcp::socket::wait_read, nothrow);
}

std::size_t Transport::try_write(asio::const_buffer buffer, std::error_code& ec) {
  ec.clear();
  if (tls_) return 0;
  const std::size_t sent = socket_.write_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return sent;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::write(asio::const_buffer buffer) {
  if (tls_) co_return co_await tls_->write(buffer);
  co_return co_await asio::async_write(socket_, buffer, nothrow);
}

void Transport::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::string Transport::describe_failure(const std::error_code& ec) const {
  if (tls_) {
    // A broker that closes without a TLS close_notify (most do, as they drop a client).
    if (ec == asio::ssl::error::stream_truncated) return "connection closed by server";
    if (auto reason = describe_tls_error(ec, tls_->native_handle())) return "TLS: " + *reason;
  }
  return describe(ec);
}

}  // namespace radaz_ivozo::mqtt
