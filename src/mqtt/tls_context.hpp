#pragma once

// The shared TLS context as the transport sees it. Kept out of tls.hpp so that only the
// files that open TLS streams compile Asio's SSL headers.

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ssl/context.hpp>

#include "mqtt/tls.hpp"

namespace radaz_ivozo::mqtt {

class TlsContext {
 public:
  TlsContext(asio::ssl::context context, std::string server_name, bool resume);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A client connection over the connected socket `fd`, with the server name indication and,
  // when resuming, the latest session any node of the process was given. OpenSSL allows this
  // on several threads at once; the session is behind a lock.
  SSL* new_ssl(int fd);

 private:
  static int remember_session(SSL* ssl, SSL_SESSION* received);

  asio::ssl::context context_;
  std::string server_name_;  // empty when the broker is named by address
  std::mutex session_mutex_;
  SSL_SESSION* session_ = nullptr;
};

// A TLS failure in words a user can act on: OpenSSL's reason and, when the broker's
// certificate was refused, the verifier's reason ("certificate verify failed: hostname
// mismatch"). nullopt when `ec` is not OpenSSL's (a socket error, say).
std::optional<std::string> describe_tls_error(const std::error_code& ec, SSL* ssl);

}  // namespace radaz_ivozo::mqtt
