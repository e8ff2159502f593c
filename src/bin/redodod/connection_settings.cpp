#include "connection_settings.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/small_file.hpp"

namespace radaz_ivozo::redodod {

namespace {

constexpr const char* kPasswordVariable = "REDODOD_PASSWORD";

// The first line of the file, without its line end.
std::expected<std::string, Error> read_password_file(const std::filesystem::path& path) {
  auto text = read_small_file(path, 64 * 1024);
  if (!text) return std::unexpected(Error("read password file error", text.error()));
  std::string password = text->substr(0, text->find('\n'));
  if (password.ends_with('\r')) password.pop_back();
  std::fill(text->begin(), text->end(), '\0');
  if (password.size() > 65'535)
    return std::unexpected(Error("read password file error", Error(path.string() + ": the password is longer than 65535 bytes")));
  return password;
}

// The variable is blanked in place once read, so that the password does not stay readable
// in /proc/<pid>/environ for the whole run.
std::optional<std::string> take_password_variable() {
  char* value = std::getenv(kPasswordVariable);
  if (value == nullptr) return std::nullopt;
  std::string password(value);
  std::memset(value, 0, password.size());
  return password;
}

}  // namespace

std::expected<ConnectionSettings, Error> ConnectionSettings::load(const Args& args) {
  ConnectionSettings settings;
  settings.gate_ = std::make_shared<mqtt::ConnectGate>(mqtt::ConnectGate::default_limit, args.connect_rate.value_or(0));
  settings.username_ = args.username;
  if (args.password_file) {
    auto password = read_password_file(*args.password_file);
    if (!password) return std::unexpected(password.error());
    settings.password_ = std::make_shared<const std::string>(std::move(*password));
  } else if (args.username) {
    // Only with a user name: a password left in the environment must not change what a
    // run without credentials sends.
    if (auto password = take_password_variable()) {
      if (password->size() > 65'535)
        return std::unexpected(Error(std::string(kPasswordVariable) + " is longer than 65535 bytes"));
      settings.password_ = std::make_shared<const std::string>(std::move(*password));
    }
  }
  if (args.tls) {
    mqtt::TlsOptions tls{args.broker_host, args.ca_file, args.cert_file, args.key_file, args.tls_insecure};
    auto context = mqtt::make_tls_context(tls);
    if (!context) return std::unexpected(context.error());
    settings.tls_ = std::move(*context);
  }
  for (const std::string& text : args.source_addresses) settings.source_addresses_.push_back(asio::ip::make_address(text));
  if (args.connect_timeout) {
    // Rounded up: a timeout below a millisecond must not become none at all.
    settings.connect_timeout_ = std::chrono::ceil<std::chrono::milliseconds>(args.connect_timeout->to_chrono());
  }
  if (args.custom_connection()) settings.errors_ = std::make_shared<ConnectionErrorReport>();
  return settings;
}

void ConnectionSettings::apply(std::size_t node, mqtt::Options& options) const {
  options.gate = gate_;
  options.tls = tls_;
  options.username = username_;
  options.password = password_;
  if (connect_timeout_) options.connect_timeout = *connect_timeout_;
  if (!source_addresses_.empty()) options.source_address = source_addresses_[node % source_addresses_.size()];
  if (errors_) options.on_connection_error = [errors = errors_](const Error& error) { errors->add(error); };
}

}  // namespace radaz_ivozo::redodod
