#pragma once

// Certificates for one test run, made with the openssl command in a temporary directory
// (removed again): a CA, a server certificate for 127.0.0.1 and localhost, a server
// certificate under another name, a client certificate, a second CA that signed nothing
// here, and an encrypted key. Failing to make them throws std::runtime_error (a broken set-up).

#include <string>

#include "support/temp_dir.hpp"

namespace radaz_ivozo::test_support {

class TestPki {
 public:
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string path(const std::string& file) const { return dir_.file(file); }

  std::string ca() const { return path("ca.pem"); }
  std::string other_ca() const { return path("other-ca.pem"); }
  std::string server_cert() const { return path("server.pem"); }  // IP:127.0.0.1, DNS:localhost
  std::string server_key() const { return path("server.key"); }
  std::string wrong_name_cert() const { return path("wrong-name.pem"); }  // DNS:broker.invalid only
  std::string wrong_name_key() const { return path("wrong-name.key"); }
  std::string client_cert() const { return path("client.pem"); }
  std::string client_key() const { return path("client.key"); }
  std::string encrypted_key() const { return path("encrypted.key"); }  // passphrase "secret"

  // Mosquitto listener lines for a TLS listener on 127.0.0.1:`port` with the CA of this run.
  std::string listener(int port, const std::string& cert, const std::string& key, bool require_certificate) const;

 private:
  void openssl(const std::string& arguments) const;
  void issue(const std::string& name, const std::string& subject_alt_name);
  TempDir dir_{"redodod-pki"};
};

}  // namespace radaz_ivozo::test_support
