#pragma once

// The shared TLS context as the transport sees it. Kept out of tls.hpp so that only the
// files that open TLS streams compile Asio's SSL headers.

#include <optional>
#include <string>
#include <system_error>

#include <asio/ssl/context.hpp>

#include "mqtt/tls.hpp"

namespace radaz_ivozo::mqtt {

class TlsContext {
 public:
  TlsContext(asio::ssl::context context, std::string server_name)
      : context_(std::move(context)), server_name_(std::move(server_name)) {}

  // OpenSSL allows streams to be made from one context on several threads at once.
  asio::ssl::context& context() { return context_; }
  // The server name indication of every stream; empty when the broker is named by address.
  const std::string& server_name() const { return server_name_; }

 private:
  asio::ssl::context context_;
  std::string server_name_;
};

// A TLS failure in words a user can act on: OpenSSL's reason and, when the broker's
// certificate was refused, the verifier's reason ("certificate verify failed: hostname
// mismatch"). nullopt when `ec` is not OpenSSL's (a socket error, say).
std::optional<std::string> describe_tls_error(const std::error_code& ec, SSL* ssl);

}  // namespace radaz_ivozo::mqtt
