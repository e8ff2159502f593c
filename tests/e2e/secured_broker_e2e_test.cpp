// The program against a mosquitto that asks for TLS, client certificates and passwords:
// what connects, what is refused and how a refusal reads, where the password never shows,
// the start-up checks of the files, and the paced connect ramp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "schema_generator/group_schema.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_observer.hpp"
#include "support/program.hpp"
#include "support/test_pki.hpp"

namespace radaz_ivozo::test_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "node-user";
constexpr const char* kPassword = "p4ss-w0rd-never-shown";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One broker for the whole suite: a plain listener for the observer and three TLS
// listeners (server certificate, client certificate required, certificate of another name),
// all with the same password file; clients without a user name stay welcome.
class SecuredBroker : public ProgramTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    std::ofstream(pki_->path("right.txt")) << kPassword << "\nsecond line is not read\n";
    std::ofstream(pki_->path("wrong.txt")) << "not-the-password\n";
    const std::string passwords = pki_->path("passwords");
    const std::string command =
        "mosquitto_passwd -b -c '" + passwords + "' " + kUser + " " + kPassword + " >/dev/null 2>&1 && chmod 644 '" + passwords + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    tls_port_ = test_support::free_loopback_port();
    client_cert_port_ = test_support::free_loopback_port();
    wrong_name_port_ = test_support::free_loopback_port();
    broker_ = new MosquittoBroker(0, "password_file " + passwords + "\n" +
                                         pki_->listener(tls_port_, pki_->server_cert(), pki_->server_key(), false) +
                                         pki_->listener(client_cert_port_, pki_->server_cert(), pki_->server_key(), true) +
                                         pki_->listener(wrong_name_port_, pki_->wrong_name_cert(), pki_->wrong_name_key(), false));
    if (!test_support::wait_until_accepting(tls_port_, 5s)) throw std::runtime_error("no TLS listener\n" + broker_->log());
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete pki_;
  }

  // `nodes` nodes N1..Nn of group `group`, one metric each and no devices.
  std::string schema(const std::string& group, int nodes) {
    schema_generator::GroupShape shape;
    shape.group = group;
    shape.interval = "1000";
    shape.nodes = nodes;
    shape.first_node = 1;
    shape.node_metrics = {schema_generator::metric("m", R"({ type = "int32", fixed = 7 })")};
    return dir_.write(group + ".toml", schema_generator::group_schema(shape));
  }

  static std::size_t published_in(const std::vector<ReceivedMessage>& messages, const std::string& group) {
    return std::size_t(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.topic.starts_with("spBv1.0/" + group + "/") && m.topic.find("/NDEATH/") == std::string::npos;
    }));
  }

  static inline TestPki* pki_ = nullptr;
  static inline MosquittoBroker* broker_ = nullptr;
  static inline std::uint16_t tls_port_ = 0, client_cert_port_ = 0, wrong_name_port_ = 0;
};

// Every row: a run against one listener; either births and data reach the observer, or
// the refusal shows on standard error as a counted line, nothing is published, and the
// task's outcome at the signal carries the same cause.
TEST_F(SecuredBroker, ConnectsOrIsRefusedWithACauseAUserCanActOn) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> args;
    std::vector<std::string> env;
    std::string refusal;  // on standard error; empty: the node connects
    std::string outcome;  // in the task's outcome at the signal
  };
  auto tls = [](std::uint16_t port, const std::string& host, std::vector<std::string> more) {
    std::vector<std::string> args = {"--tls", "--host", host, "--port", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto plain = [](std::vector<std::string> more) {
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(broker_->port())};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string password_env = std::string("REDODOD_PASSWORD=") + kPassword;
  const Case cases[] = {
      {"tls by address", [&] { return tls(tls_port_, "127.0.0.1", {"--cafile", pki_->ca()}); }, {}, "", ""},
      {"tls by name", [&] { return tls(tls_port_, "localhost", {"--cafile", pki_->ca()}); }, {}, "", ""},
      {"wrong CA", [&] { return tls(tls_port_, "127.0.0.1", {"--cafile", pki_->other_ca()}); }, {},
       "TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain",
       "fetch mqtt event error: TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain"},
      {"name mismatch", [&] { return tls(wrong_name_port_, "localhost", {"--cafile", pki_->ca()}); }, {},
       "TLS handshake failed: certificate verify failed: hostname mismatch",
       "fetch mqtt event error: TLS handshake failed: certificate verify failed: hostname mismatch"},
      {"name mismatch, insecure", [&] { return tls(wrong_name_port_, "localhost", {"--tls-insecure"}); }, {}, "", ""},
      {"client certificate given",
       [&] { return tls(client_cert_port_, "127.0.0.1", {"--cafile", pki_->ca(), "--cert", pki_->client_cert(), "--key", pki_->client_key()}); },
       {}, "", ""},
      {"client certificate missing", [&] { return tls(client_cert_port_, "127.0.0.1", {"--cafile", pki_->ca()}); }, {},
       "before the CONNACK (does the broker require a client certificate?)", "fetch mqtt event error: "},
      {"right password from the file, over TLS",
       [&] { return tls(tls_port_, "127.0.0.1", {"--cafile", pki_->ca(), "--username", kUser, "--password-file", pki_->path("right.txt")}); },
       {}, "", ""},
      {"wrong password from the file", [&] { return plain({"--username", kUser, "--password-file", pki_->path("wrong.txt")}); }, {},
       "connection refused by server: NotAuthorized", "connect error: NotAuthorized"},
      {"right password from the environment", [&] { return plain({"--username", kUser}); }, {password_env}, "", ""},
      {"wrong password from the environment",
       [&] { return tls(tls_port_, "127.0.0.1", {"--cafile", pki_->ca(), "--username", kUser}); },
       {"REDODOD_PASSWORD=not-the-password"}, "connection refused by server: NotAuthorized", "connect error: NotAuthorized"},
      // Binding fails at once (no such local address); nothing leaves the machine.
      {"source address not local", [&] { return plain({"--source-address", "192.0.2.1"}); }, {},
       "cannot bind to source address 192.0.2.1: cannot assign requested address",
       "fetch mqtt event error: cannot bind to source address 192.0.2.1: cannot assign requested address"},
  };
  MosquittoObserver observer(broker_->port());
  observer.subscribe("spBv1.0/#");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = "G" + std::to_string(++index);
    std::vector<std::string> args = c.args();
    args.insert(args.end(), {"--report-interval", "100ms", schema(group, 1)});
    auto program = start_program(args, c.env);

    if (c.refusal.empty()) {
      EXPECT_TRUE(program->wait_for_line("successfully connected")) << program->out() << program->err();
      EXPECT_TRUE(observer.wait_for([&](const auto& messages) { return published_in(messages, group) >= 3; }))
          << "a birth and data";
    } else {
      EXPECT_TRUE(program->wait_for_err("connection error (1 time): ")) << program->err();
      EXPECT_THAT(program->err(), HasSubstr(c.refusal));
    }
    if (std::find(args.begin(), args.end(), "--username") != args.end()) {
      EXPECT_THAT(slurp("/proc/" + std::to_string(program->pid()) + "/cmdline"), Not(HasSubstr(kPassword)));
      EXPECT_THAT(slurp("/proc/" + std::to_string(program->pid()) + "/environ"), Not(HasSubstr(kPassword)));
    }
    program->send_signal(SIGTERM);
    ASSERT_EQ(program->wait_exit(), 0) << program->err();
    EXPECT_THAT(program->out() + program->err(), Not(HasSubstr(kPassword)));
    if (c.refusal.empty()) {
      EXPECT_THAT(program->out(), Not(HasSubstr("task exit with error"))) << program->out();
    } else {
      EXPECT_EQ(published_in(observer.messages(), group), 0u);
      EXPECT_THAT(program->out(), HasSubstr("task exit with error: " + c.outcome)) << program->out();
    }
    const bool insecure = std::find(args.begin(), args.end(), "--tls-insecure") != args.end();
    EXPECT_EQ(program->err().starts_with("warning: --tls-insecure: the broker's certificate and name are not checked\n"),
              insecure)
        << program->err();
  }
}

// Ten thousand nodes with a wrong password must not print ten thousand lines: here fifty
// nodes give a few lines at most, the last with the whole count.
TEST_F(SecuredBroker, RefusalsOfManyNodesAreCountedNotRepeated) {
  auto program = start_program({"--host", "127.0.0.1", "--port", std::to_string(broker_->port()), "--username", kUser,
                        "--password-file", pki_->path("wrong.txt"), schema("many", 50)});
  ASSERT_TRUE(program->wait_for_lines([](const std::string& l) { return l.starts_with("start report N"); }, 50));
  // Grown counts are told once a second at most: the whole count comes in a second or two.
  ASSERT_TRUE(program->wait_for_err("connection error (50 times): ", 10s)) << program->err();
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait_exit(), 0) << program->err();
  std::vector<std::string> lines;
  std::string err = program->err();
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(err.substr(start, end - start));
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 5u) << err;
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("connection error \\(50 times\\): connection refused by server: NotAuthorized")) << err;
}

// A file that cannot be used stops the program before anything connects, naming the file.
TEST_F(SecuredBroker, UnusableFilesEndTheRunAtStartWithStatusOne) {
  const std::string missing = dir_.file("missing.pem");
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {{"--tls", "--cafile", missing},
       "Error: read CA file error\n\nCaused by:\n    " + missing + ": No such file or directory (os error 2)\n"},
      {{"--tls", "--cafile", pki_->server_key()}, "Error: load CA file error\n\nCaused by:\n    " + pki_->server_key() + ": "},
      {{"--tls", "--cert", pki_->client_cert(), "--key", missing},
       "Error: read client key error\n\nCaused by:\n    " + missing + ": No such file or directory (os error 2)\n"},
      {{"--tls", "--cert", pki_->client_cert(), "--key", pki_->encrypted_key()},
       "Error: load client key error\n\nCaused by:\n    " + pki_->encrypted_key() +
           ": the key is encrypted; give a key without a passphrase\n"},
      {{"--tls", "--cert", pki_->client_cert(), "--key", pki_->server_key()},
       "Error: load client key error\n\nCaused by:\n    " + pki_->server_key() +
           ": the key does not belong to the certificate " + pki_->client_cert() + "\n"},
      {{"--username", kUser, "--password-file", missing},
       "Error: read password file error\n\nCaused by:\n    " + missing + ": No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> args = {"--port", std::to_string(broker_->port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(schema("files", 1));
    auto result = run_program(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.report)) << result.err;
  }
}

// Nodes are spread round robin over the source addresses: the broker sees each address used
// by a third of 300 nodes (127.0.0.2 to .4 need no set-up on Linux).
TEST_F(SecuredBroker, SourceAddressesShareTheNodesInTurn) {
  const std::string before = broker_->log();
  auto program = start_program({"--host", "127.0.0.1", "--port", std::to_string(broker_->port()), "--source-address",
                        "127.0.0.2,127.0.0.3,127.0.0.4", "--report-interval", "1h", schema("sources", 300)});
  ASSERT_TRUE(program->wait_for_line("successfully connected", 300, 20s)) << program->err();
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0);
  const std::string log = broker_->log().substr(before.size());
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    const std::string seen = std::string("New client connected from ") + address + ":";
    std::size_t count = 0;
    for (std::size_t at = log.find(seen); at != std::string::npos; at = log.find(seen, at + 1)) ++count;
    EXPECT_EQ(count, 100u) << address;
  }
}

// 200 nodes at 50 connections a second take about four seconds to connect.
TEST_F(SecuredBroker, ConnectRateSpreadsTheConnectionsOverTime) {
  auto started = std::chrono::steady_clock::now();
  auto program = start_program({"--host", "127.0.0.1", "--port", std::to_string(broker_->port()), "--connect-rate", "50",
                        "--report-interval", "1h", schema("ramp", 200)});
  ASSERT_TRUE(program->wait_for_line("successfully connected", 200, 15s)) << program->err();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(seconds, 3.0);
  EXPECT_LE(seconds, 8.0);
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0);
}

}  // namespace
}  // namespace radaz_ivozo::test_support
