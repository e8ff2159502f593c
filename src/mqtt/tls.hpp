#pragma once

// TLS towards the broker: one OpenSSL context for the whole process, built once at start
// from the files named on the command line and shared by every connection. Ten thousand
// nodes then hold one copy of the trust store and of the client key, not ten thousand.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/error.hpp"

namespace radaz_ivozo::mqtt {

struct TlsOptions {
  // The broker's name as the user gave it: its certificate must carry it (a DNS name or an
  // IP address) and a DNS name also goes out as the server name indication.
  std::string host;
  // PEM certificates to trust; without it, the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  // A client certificate (PEM, the chain may follow it) and its unencrypted key: both or neither.
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  // Accept any certificate under any name (test brokers with throw-away certificates).
  bool insecure = false;
  // Resume the sessions the broker hands out (TLS 1.3 tickets, TLS 1.2 session ids and
  // tickets), the latest one shared by every connection of the process: a resumed handshake
  // skips the broker's signature and our check of its chain, most of a handshake's CPU on
  // both sides. Off, every connection makes a full handshake.
  bool resume = true;
};

class TlsContext;  // defined in tls_context.hpp, for the transport alone

// Reads and checks every file now, so that a bad file stops the program before anything
// connects. Only TLS 1.2 and 1.3 are offered. Errors name the file; none quotes its content.
std::expected<std::shared_ptr<TlsContext>, Error> make_tls_context(const TlsOptions& options);

}  // namespace radaz_ivozo::mqtt
