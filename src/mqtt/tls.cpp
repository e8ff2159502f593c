#include "mqtt/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <new>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>

#include "lib/small_file.hpp"
#include "mqtt/tls_context.hpp"

namespace radaz_ivozo::mqtt {

namespace {

// OpenSSL's reason for the last failure, without the library names it appends.
std::string openssl_reason(const std::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// Key and password text is wiped from memory once OpenSSL holds what it needs.
class Secret {
 public:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!text_.empty()) ::OPENSSL_cleanse(text_.data(), text_.size());
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

bool is_encrypted_pem(const std::string& text) {
  // PKCS#8 ("BEGIN ENCRYPTED PRIVATE KEY") and the older "Proc-Type: 4,ENCRYPTED" header.
  return text.find("ENCRYPTED") != std::string::npos;
}

std::expected<void, Error> load_ca(asio::ssl::context& context, const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::unexpected(Error("read CA file error", text.error()));
  std::error_code ec;
  context.add_certificate_authority(asio::buffer(*text), ec);
  if (ec) return std::unexpected(Error("load CA file error", Error(path.string() + ": " + openssl_reason(ec))));
  return {};
}

std::expected<void, Error> load_client_certificate(asio::ssl::context& context, const std::filesystem::path& cert,
                                                   const std::filesystem::path& key) {
  auto cert_text = read_small_file(cert);
  if (!cert_text) return std::unexpected(Error("read client certificate error", cert_text.error()));
  std::error_code ec;
  context.use_certificate_chain(asio::buffer(*cert_text), ec);
  if (ec) return std::unexpected(Error("load client certificate error", Error(cert.string() + ": " + openssl_reason(ec))));

  auto key_read = read_small_file(key);
  if (!key_read) return std::unexpected(Error("read client key error", key_read.error()));
  Secret key_text(std::move(*key_read));
  auto refuse = [&](const std::string& why) {
    return std::unexpected(Error("load client key error", Error(key.string() + ": " + why)));
  };
  // A passphrase would have to come from somewhere a thousand nodes can read it unattended;
  // we ask the user for a key without one instead of prompting on the terminal.
  const std::string encrypted = "the key is encrypted; give a key without a passphrase";
  if (is_encrypted_pem(key_text.text())) return refuse(encrypted);
  bool asked_for_passphrase = false;
  context.set_password_callback(
      [&asked_for_passphrase](std::size_t, asio::ssl::context::password_purpose) {
        asked_for_passphrase = true;
        return std::string();
      },
      ec);
  context.use_private_key(asio::buffer(key_text.text()), asio::ssl::context::pem, ec);
  if (asked_for_passphrase) return refuse(encrypted);
  const std::string mismatch = "the key does not belong to the certificate " + cert.string();
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) return refuse(mismatch);
  if (ec) return refuse(openssl_reason(ec));
  if (::SSL_CTX_check_private_key(context.native_handle()) != 1) {
    ::ERR_clear_error();
    return refuse(mismatch);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, Error> make_tls_context(const TlsOptions& options) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // An idle connection gives its record buffers back: thousands of mostly idle nodes. The
  // transport writes from a buffer that may move between tries and takes a part written.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  std::error_code ec;
  if (options.ca_file) {
    if (auto loaded = load_ca(context, *options.ca_file); !loaded) return std::unexpected(loaded.error());
  } else if (!options.insecure) {
    context.set_default_verify_paths(ec);
    if (ec) return std::unexpected(Error("load the system's trusted certificates error", Error(openssl_reason(ec))));
  }
  if (options.cert_file.has_value() != options.key_file.has_value())
    return std::unexpected(Error("a client certificate needs both its certificate and its key file"));
  if (options.cert_file) {
    if (auto loaded = load_client_certificate(context, *options.cert_file, *options.key_file); !loaded)
      return std::unexpected(loaded.error());
  }

  // An address literal is checked against the certificate's IP entries and sends no server
  // name indication (which must be a DNS name).
  std::error_code address_ec;
  asio::ip::make_address(options.host, address_ec);
  const bool is_address = !address_ec;
  if (options.insecure) {
    context.set_verify_mode(asio::ssl::verify_none);
  } else {
    context.set_verify_mode(asio::ssl::verify_peer);
    X509_VERIFY_PARAM* param = ::SSL_CTX_get0_param(native);
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = is_address ? ::X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str())
                               : ::X509_VERIFY_PARAM_set1_host(param, options.host.data(), options.host.size());
    if (set != 1) {
      ::ERR_clear_error();
      return std::unexpected(Error("TLS: the host name " + options.host + " cannot be checked against a certificate"));
    }
  }
  return std::make_shared<TlsContext>(std::move(context), is_address ? std::string() : options.host, options.resume);
}

TlsContext::TlsContext(asio::ssl::context context, std::string server_name, bool resume)
    : context_(std::move(context)), server_name_(std::move(server_name)) {
  if (!resume) return;
  // Sessions are kept here, one for the process, not in OpenSSL's cache: every node talks to
  // the same broker under the same name, so the latest session serves them all.
  SSL_CTX* native = context_.native_handle();
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  ::SSL_CTX_sess_set_new_cb(native, &TlsContext::remember_session);
}

TlsContext::~TlsContext() {
  if (session_ != nullptr) ::SSL_SESSION_free(session_);
}

SSL* TlsContext::new_ssl(int fd) {
  SSL* ssl = ::SSL_new(context_.native_handle());
  if (ssl == nullptr || ::SSL_set_fd(ssl, fd) != 1) {
    ::SSL_free(ssl);
    ::ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_set_app_data(ssl, this);
  if (!server_name_.empty()) SSL_set_tlsext_host_name(ssl, server_name_.c_str());
  std::lock_guard lock(session_mutex_);
  // A session the broker no longer knows costs nothing but a full handshake, which checks
  // the certificate as the first one did.
  if (session_ != nullptr) ::SSL_set_session(ssl, session_);
  return ssl;
}

// Keeps a copy: OpenSSL marks a connection's own session as not to be resumed when the
// connection ends without a close_notify, as ours do on purpose (the broker is to publish
// the will), and one node going would otherwise cost every later one a full handshake.
int TlsContext::remember_session(SSL* ssl, SSL_SESSION* received) {
  auto* self = static_cast<TlsContext*>(SSL_get_app_data(ssl));
  if (self == nullptr || ::SSL_SESSION_is_resumable(received) != 1) return 0;
  SSL_SESSION* session = ::SSL_SESSION_dup(received);
  if (session == nullptr) {
    ::ERR_clear_error();
    return 0;
  }
  SSL_SESSION* replaced = nullptr;
  {
    std::lock_guard lock(self->session_mutex_);
    replaced = std::exchange(self->session_, session);
  }
  if (replaced != nullptr) ::SSL_SESSION_free(replaced);
  return 0;
}

std::optional<std::string> describe_tls_error(const std::error_code& ec, SSL* ssl) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  std::string text = openssl_reason(ec);
  if (ssl != nullptr && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long result = ::SSL_get_verify_result(ssl);
    if (result != X509_V_OK) text += std::string(": ") + ::X509_verify_cert_error_string(result);
  }
  return text;
}

}  // namespace radaz_ivozo::mqtt
