/*
 * Builds a throwaway set of keys and certificates by running the openssl command inside a TempDir.
 * Two self-signed CAs come first, because issue() signs with ca.pem and ca.key and needs them to
 * exist. Then come three leaf certificates, each under its own subjectAltName, and an encrypted
 * key, and finally the files and folder are opened up for other users.
 */
#include "support/test_pki.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <stdexcept>

namespace radaz_ivozo::test_support {

namespace {

// Every key an elliptic curve one: quick to make, small, and understood by every broker.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

TestPki::TestPki() {
  // No openssl.cnf of the machine: everything the certificates carry is given here.
  std::ofstream(path("req.cnf")) << "[req]\ndistinguished_name = dn\n[dn]\n";
  // Each CA is self-signed, valid for two days, and marked CA:TRUE with keyCertSign so verifiers
  // accept it as an issuer; other-ca signs nothing afterwards.
  for (const char* ca : {"ca", "other-ca"}) {
    openssl(std::string("req -config req.cnf -x509 ") + kNewKey + " -keyout " + ca + ".key -out " + ca +
            ".pem -days 2 -subj /CN=redodod-test-" + ca +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }
  issue("server", "IP:127.0.0.1,DNS:localhost");
  issue("wrong-name", "DNS:broker.invalid");
  issue("client", "DNS:redodod-test-client");
  // This key is made with genpkey and encrypted with AES-256, so loading it needs the passphrase.
  openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret -out encrypted.key");
  // The broker may drop root privileges to a user of its own: let it read the files.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // By now the loop above has made every top-level file readable by all users; opening the folder
  // too lets a process running as another user reach those files.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
}

void TestPki::openssl(const std::string& arguments) const {
  // The cd makes the relative file names in `arguments` resolve inside the folder. Each call
  // overwrites openssl.log, so on failure it holds only this command's output.
  const std::string command = "cd '" + dir_.path() + "' && openssl " + arguments + " >openssl.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(path("openssl.log"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("openssl " + arguments + " failed:\n" + text);
  }
}

void TestPki::issue(const std::string& name, const std::string& subject_alt_name) {
  // Makes a fresh key and a CSR whose common name is the file stem, for example CN=server.
  openssl("req -config req.cnf " + std::string(kNewKey) + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
  // The subjectAltName goes into an extension file that the signing step reads with -extfile.
  std::ofstream(path(name + ".ext")) << "subjectAltName=" << subject_alt_name << "\n";
  // The serial is derived from the name's hash as hash % 1,000,000 + 2, so it falls between 2 and
  // 1,000,001. For example, a hash of 3,000,005 gives 5 + 2 = 7.
  openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
          std::to_string(std::hash<std::string>{}(name) % 1'000'000 + 2) + " -days 2 -out " + name + ".pem -extfile " +
          name + ".ext");
}

std::string TestPki::listener(int port, const std::string& cert, const std::string& key, bool require_certificate) const {
  return "listener " + std::to_string(port) + " 127.0.0.1\n" + "cafile " + ca() + "\ncertfile " + cert + "\nkeyfile " +
         key + "\nrequire_certificate " + (require_certificate ? "true" : "false") + "\n";
}

}  // namespace radaz_ivozo::test_support
