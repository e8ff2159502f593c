// The TLS transport against a small OpenSSL server of the test's own, which can tell what
// the broker side sees: whether a handshake resumed a session, and the bytes that came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "mqtt/tls.hpp"
#include "mqtt/transport.hpp"
#include "support/runtime.hpp"
#include "support/test_pki.hpp"

namespace radaz_ivozo::mqtt {
namespace {

using test_support::TestPki;
using tcp = asio::ip::tcp;

// Accepts `connections` TLS clients one after the other. Each is sent one byte once its
// handshake is done (a TLS 1.3 client takes in the session tickets as it reads it); then
// everything the client writes is read until it hangs up.
class TlsServer {
 public:
  TlsServer(const TestPki& pki, int connections) : connections_(connections) {
    context_ = ::SSL_CTX_new(::TLS_server_method());
    ::SSL_CTX_use_certificate_chain_file(context_, pki.server_cert().c_str());
    ::SSL_CTX_use_PrivateKey_file(context_, pki.server_key().c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    wait();
    ::close(listener_);
    ::SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  // Joins the server thread: every connection has come and gone.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<bool> resumed;   // per connection, in order
  std::vector<std::size_t> received;

 private:
  void serve() {
    for (int i = 0; i < connections_; ++i) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = ::SSL_new(context_);
      ::SSL_set_fd(ssl, fd);
      std::size_t bytes = 0;
      if (::SSL_accept(ssl) == 1) {
        resumed.push_back(::SSL_session_reused(ssl) == 1);
        ::SSL_write(ssl, "x", 1);
        char buffer[4096];
        for (int n; (n = ::SSL_read(ssl, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
      }
      received.push_back(bytes);
      ::SSL_free(ssl);
      ::close(fd);
    }
  }

  int connections_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects, handshakes, reads the server's byte, writes `payload` and hangs up.
asio::awaitable<std::string> exchange(std::shared_ptr<TlsContext> context, std::uint16_t port, std::string payload) {
  Transport transport(co_await asio::this_coro::executor, context);
  auto endpoints = tcp::resolver::results_type::create(tcp::endpoint(asio::ip::address_v4::loopback(), port), "127.0.0.1",
                                                        std::to_string(port));
  if (auto connected = co_await transport.connect(endpoints, std::nullopt); !connected) co_return connected.error().message();
  if (auto started = co_await transport.start(); !started) co_return started.error().message();
  char byte = 0;
  auto [read_ec, n] = co_await transport.read_some(asio::buffer(&byte, 1));
  if (read_ec || n != 1 || byte != 'x') co_return "read failed: " + transport.describe_failure(read_ec);
  auto [write_ec, written] = co_await transport.write(asio::buffer(payload));
  if (write_ec || written != payload.size()) co_return "write failed: " + transport.describe_failure(write_ec);
  transport.close();
  co_return "ok";
}

TEST(TlsTransport, LaterConnectionsResumeTheFirstSessionUnlessTurnedOff) {
  const TestPki pki;
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "no resume");
    TlsServer server(pki, 3);
    auto context = make_tls_context(TlsOptions{"127.0.0.1", pki.ca(), std::nullopt, std::nullopt, false, resume});
    ASSERT_TRUE(context.has_value());
    test_support::NodeContext io;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(test_support::run(io, exchange(*context, server.port(), "hello")), "ok");
    server.wait();
    EXPECT_EQ(server.resumed, (std::vector<bool>{false, resume, resume}));
  }
}

TEST(TlsTransport, AWriteOfManyRecordsArrivesWhole) {
  // Far more than a record (16 KiB) and than the socket takes at once while the server is
  // slow to read, so that OpenSSL has to wait for the socket in the middle of it.
  const TestPki pki;
  TlsServer server(pki, 1);
  auto context = make_tls_context(TlsOptions{"127.0.0.1", pki.ca(), std::nullopt, std::nullopt, false, true});
  ASSERT_TRUE(context.has_value());
  test_support::NodeContext io;
  const std::string payload(8 << 20, 'p');
  EXPECT_EQ(test_support::run(io, exchange(*context, server.port(), payload), std::chrono::seconds(20)), "ok");
  server.wait();
  EXPECT_EQ(server.received, std::vector<std::size_t>{payload.size()});
}

}  // namespace
}  // namespace radaz_ivozo::mqtt
