#include "mqtt/transport.hpp"

#include <netinet/in.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "mqtt/tls_context.hpp"

namespace radaz_ivozo::mqtt {

namespace {

using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

class TlsStream {
 public:
  TlsStream(tcp::socket& socket, asio::ssl::context& context) : stream(socket, context) {}
  asio::ssl::stream<tcp::socket&> stream;
};

std::string describe(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::eof) return "connection closed by server";
  if (ec == asio::error::broken_pipe) return "connection closed by server (broken pipe)";
  if (ec == asio::error::timed_out) return "connection timed out";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::network_unreachable) return "network unreachable";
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

  tls_ = std::make_unique<TlsStream>(socket_, context_->context());
  SSL* ssl = tls_->stream.native_handle();
  if (!context_->server_name().empty()) ::SSL_set_tlsext_host_name(ssl, context_->server_name().c_str());
  auto [handshake_ec] = co_await tls_->stream.async_handshake(asio::ssl::stream_base::client, nothrow);
  if (handshake_ec) {
    std::optional<std::string> reason = describe_tls_error(handshake_ec, ssl);
    if (!reason) reason = handshake_ec == asio::ssl::error::stream_truncated ? "connection closed by server" : describe(handshake_ec);
    co_return std::unexpected(Error("TLS handshake failed: " + *reason));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::read_some(asio::mutable_buffer buffer) {
  if (tls_) co_return co_await tls_->stream.async_read_some(buffer, nothrow);
  co_return co_await socket_.async_read_some(buffer, nothrow);
}

std::size_t Transport::try_write(asio::const_buffer buffer, std::error_code& ec) {
  ec.clear();
  if (tls_) return 0;
  const std::size_t sent = socket_.write_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return sent;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> Transport::write(asio::const_buffer buffer) {
  if (tls_) co_return co_await asio::async_write(tls_->stream, buffer, nothrow);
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
    if (auto reason = describe_tls_error(ec, tls_->stream.native_handle())) return "TLS: " + *reason;
  }
  return describe(ec);
}

}  // namespace radaz_ivozo::mqtt
