#pragma once

// The byte stream under one MQTT connection: plain TCP, or TLS over TCP. The rest of the
// client reads, writes and closes through this and never learns which of the two it has.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "lib/error.hpp"

namespace radaz_ivozo::mqtt {

class TlsContext;
class TlsStream;  // the TLS layer over the socket, only for TLS connections

// Transport failures in words a person understands ("connection refused").
std::string describe(const std::error_code& ec);

class Transport {
 public:
  // TLS when `tls` is set, over a socket made on `executor`.
  Transport(const asio::any_io_executor& executor, std::shared_ptr<TlsContext> tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Tries the endpoints in turn until one accepts. With a source address, binds to it first
  // and skips endpoints of the other address family; a failed bind is final (it fails the
  // same way for every endpoint).
  asio::awaitable<std::expected<void, Error>> connect(const asio::ip::tcp::resolver::results_type& endpoints,
                                                      const std::optional<asio::ip::address>& source);
  // After connect: the TLS handshake (the broker's certificate checked as the context says);
  // nothing to do for plain TCP. Also makes the socket non-blocking for try_write.
  asio::awaitable<std::expected<void, Error>> start();

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  // Plain TCP only (TLS reads through read_some): what has arrived, without waiting; `ec`
  // clear and 0 read when nothing has.
  std::size_t try_read(asio::mutable_buffer buffer, std::error_code& ec);
  // Plain TCP only: completes once the socket has something to read (or has failed), with
  // no buffer held meanwhile. Try try_read first: only what arrives after the last try
  // completes it.
  asio::awaitable<std::tuple<std::error_code>> wait_readable();
  // Writes what the socket takes at once, without waiting; `ec` clear and 0 written when it
  // takes nothing now. TLS writes nothing here (a record must go out whole): use write.
  std::size_t try_write(asio::const_buffer buffer, std::error_code& ec);
  // Writes all of `buffer`.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write(asio::const_buffer buffer);

  // Ends the connection at once (no TLS close_notify: the broker is to see a lost client and
  // publish its will); pending reads and writes complete with an error.
  void close();

  bool is_tls() const { return context_ != nullptr; }

  // A read or write failure in words; for TLS with OpenSSL's reason.
  std::string describe_failure(const std::error_code& ec) const;

 private:
  asio::ip::tcp::socket socket_;
  std::shared_ptr<TlsContext> context_;
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace radaz_ivozo::mqtt
