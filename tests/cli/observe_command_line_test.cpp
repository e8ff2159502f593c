// redodod-observe's command line: its own rows beside the connection rows it shares with the
// simulator, repeatable --group, and its errors in the simulator's words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/program.hpp"

namespace {

using radaz_ivozo::test_support::kObserverPath;

// Puts the observer's path in front as argv[0] and runs it, returning its status, stdout and
// stderr.
radaz_ivozo::test_support::RunResult observe(std::vector<std::string> args) {
  args.insert(args.begin(), kObserverPath);
  return radaz_ivozo::test_support::run(std::move(args));
}

// Every rejected command line must exit with status 2, print nothing on stdout, open stderr with
// the message and close it with the usage footer.
TEST(ObserveCommandLineTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // --group may repeat, but each value is still checked, so an empty second one fails. --share may
  // appear only once, ports stop at 65535, and --cafile needs --tls.
  const Case cases[] = {
      {{"a.toml"}, "error: unexpected argument 'a.toml' found"},
      {{"--group", "a/b"}, "error: invalid value 'a/b' for '--group <GROUP>': a group id is a topic level, without '+', '/' or '#'"},
      {{"--group", "g", "--group", ""}, "error: invalid value '' for '--group <GROUP>': a group id is a topic level, without '+', '/' or '#'"},
      {{"--group", "g", "h"}, "error: unexpected argument 'h' found"},
      {{"--share", "s+"}, "error: invalid value 's+' for '--share <NAME>': a share name is a topic level, without '+', '/' or '#'"},
      {{"--share", "a", "--share", "b"}, "error: the argument '--share <NAME>' cannot be used multiple times"},
      {{"--profile", "strict"}, "error: invalid value 'strict' for '--profile <sparkplug3|default>': expected sparkplug3 or default"},
      {{"--duration", "0s"}, "error: invalid value '0s' for '--duration <DURATION>': it must be longer than zero"},
      {{"--stats", "5x"}, "error: invalid value '5x' for '--stats <INTERVAL>': invalid time unit 'x'; valid units are ns, Ms (microseconds), ms, s, m, h, d and w"},
      {{"--metrics-listen", "localhost:9100"},
       "error: invalid value 'localhost:9100' for '--metrics-listen <ADDR:PORT>': the address must be a numeric IPv4 "
       "address or an IPv6 address in brackets"},
      {{"--port", "65536"}, "error: invalid value '65536' for '--port <BROKER_PORT>': 65536 is not in 0..=65535"},
      {{"--cafile", "ca.pem"}, "error: the following required arguments were not provided:\n  --tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = observe(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The trailing "\n" makes the whole message the first part of stderr, not just a prefix of a
    // longer line.
    EXPECT_TRUE(result.err.starts_with(c.message + "\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nUsage: redodod-observe [OPTIONS]\n\nFor more information, try '--help'.\n"))
        << result.err;
  }
}

TEST(ObserveCommandLineTest, HelpListsItsOwnOptionsAndTheSharedOnes) {
  // Help goes to stdout with status 0, not to stderr.
  const auto result = observe({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("Usage: redodod-observe [OPTIONS]\n\nWatches the Sparkplug B traffic")) << result.out;
  // Both the observer's own options and the connection options it shares must appear, along with
  // their defaults.
  for (const char* expected :
       {"--host <BROKER_HOST>", "[default: localhost]", "--group <GROUP>", "--share <NAME>",
        "--profile <sparkplug3|default>", "[default: sparkplug3]", "--tls ", "--username <NAME>",
        "--password-file <FILE>", "--source-address <ADDR>[,<ADDR>...]", "--duration <DURATION>", "--stats <INTERVAL>",
        "--metrics-listen <ADDR:PORT>", "--json <FILE>", "--fail-on-violation", "-V, --version"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected;
  }
  // --version starts with the program's name, then "version: ".
  EXPECT_TRUE(observe({"--version"}).out.starts_with("redodod-observe version: "));
}

}  // namespace
