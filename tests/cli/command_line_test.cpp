/*
 * Runs the built program as a child process, and its parser in-process, to pin down its
 * command-line behaviour. It checks the exact first error line, status 2 and usage text for each
 * rejected command line, the defaults and the port that --tls picks, and the --help and --version
 * output. It also checks that the usage names the invoked file, and that schemas which cannot be
 * read, or which carry ids unfit for topic levels, end with status 1 and an exact message.
 * Temporary files and folders carry the process id in their names and are removed at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "cli.hpp"

namespace {

// REDODOD_BINARY_DIR must expand to a string literal from the build, joined to the file name by
// literal concatenation.
const std::string kBinary = REDODOD_BINARY_DIR "/redodod";
const std::string kUsage = "Usage: redodod [OPTIONS] <SCHEMA>";

// Puts the binary path in front as the program name, so each case lists only its arguments.
std::vector<std::string> command(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return args;
}

// Every rejected command line: status 2, nothing on standard output, one "error: " message
// naming what is wrong, the usage line and the hint to use --help.
TEST(CommandLineTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line of standard error
  };
  // Messages are compared as prefixes of standard error, so the "5 s" and "1M" cases stop after
  // the colon, and the required-argument cases name the missing option on the following line. The
  // table holds that an empty value after '=' is refused for every option here that takes one, and
  // that an option or flag given twice is refused. It also holds that --report is checked while
  // parsing: its file must be creatable and must not name a folder.
  const Case cases[] = {
      {{}, "error: the following required arguments were not provided:"},
      {{"a.toml", "b.toml"}, "error: unexpected argument 'b.toml' found"},
      {{"a.toml", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"a.toml", "-x"}, "error: unexpected argument '-x' found"},
      {{"--host", "a", "--host", "b", "a.toml"}, "error: the argument '--host <BROKER_HOST>' cannot be used multiple times"},
      {{"--port=1", "a.toml", "--port=1"}, "error: the argument '--port <BROKER_PORT>' cannot be used multiple times"},
      {{"a.toml", "--host"}, "error: a value is required for '--host <BROKER_HOST>' but none was supplied"},
      {{"a.toml", "--report-interval"},
       "error: a value is required for '--report-interval <REPORT_INTERVAL>' but none was supplied"},
      {{"a.toml", "--port", "65536"}, "error: invalid value '65536' for '--port <BROKER_PORT>': 65536 is not in 0..=65535"},
      {{"a.toml", "--port=-1"}, "error: invalid value '-1' for '--port <BROKER_PORT>': invalid digit found in string"},
      {{"a.toml", "--port", "0x10"}, "error: invalid value '0x10' for '--port <BROKER_PORT>': invalid digit found in string"},
      {{"a.toml", "--port="}, "error: a value is required for '--port <BROKER_PORT>' but none was supplied"},
      // An empty value after '=' never takes the next word.
      {{"--port=", "1883", "a.toml"}, "error: a value is required for '--port <BROKER_PORT>' but none was supplied"},
      {{"--host=", "a.toml"}, "error: a value is required for '--host <BROKER_HOST>' but none was supplied"},
      {{"--report-interval=", "5s", "a.toml"},
       "error: a value is required for '--report-interval <REPORT_INTERVAL>' but none was supplied"},
      {{"a.toml", "--shard=", "0/2"}, "error: a value is required for '--shard <K/N>' but none was supplied"},
      {{"--cafile=", "a.toml"}, "error: a value is required for '--cafile <FILE>' but none was supplied"},
      {{"a.toml", "--report-interval", "5S"},
       "error: invalid value '5S' for '--report-interval <REPORT_INTERVAL>': invalid time unit 'S'"},
      {{"a.toml", "--report-interval", "5 s"}, "error: invalid value '5 s' for '--report-interval <REPORT_INTERVAL>': "},
      {{"a.toml", "--report-interval=-5s"},
       "error: invalid value '-5s' for '--report-interval <REPORT_INTERVAL>': negative durations are not allowed"},
      {{"a.toml", "--report-interval", "1M"}, "error: invalid value '1M' for '--report-interval <REPORT_INTERVAL>': "},
      {{"a.toml", "--host", "\xff\xfe"}, "error: invalid UTF-8 was detected in the value of '--host <BROKER_HOST>'"},
      {{"a.toml", "--primary-host", "H"}, "error: the following required arguments were not provided:\n  --sparkplug3\n"},
      {{"a.toml", "--sparkplug3", "--primary-host", ""}, "error: invalid value '' for '--primary-host <HOST_ID>': empty"},
      {{"a.toml", "--sparkplug3", "--primary-host", "a/b"},
       "error: invalid value 'a/b' for '--primary-host <HOST_ID>': a host id cannot contain '+', '/' or '#'"},
      {{"a.toml", "--sparkplug3", "--primary-host=h+"},
       "error: invalid value 'h+' for '--primary-host <HOST_ID>': a host id cannot contain '+', '/' or '#'"},
      {{"a.toml", "--sparkplug3", "--primary-host", "#"},
       "error: invalid value '#' for '--primary-host <HOST_ID>': a host id cannot contain '+', '/' or '#'"},
      {{"--sparkplug3", "--primary-host", "a", "--primary-host", "b", "a.toml"},
       "error: the argument '--primary-host <HOST_ID>' cannot be used multiple times"},
      // Connection options.
      {{"a.toml", "--cafile", "ca.pem"}, "error: the following required arguments were not provided:\n  --tls\n"},
      {{"a.toml", "--tls-insecure"}, "error: the following required arguments were not provided:\n  --tls\n"},
      {{"a.toml", "--tls", "--cert", "c.pem"}, "error: the following required arguments were not provided:\n  --key <FILE>\n"},
      {{"a.toml", "--tls", "--key", "k.pem"}, "error: the following required arguments were not provided:\n  --cert <FILE>\n"},
      {{"a.toml", "--tls", "--tls"}, "error: the argument '--tls' cannot be used multiple times"},
      {{"a.toml", "--tls", "--cafile=a", "--cafile=b"}, "error: the argument '--cafile <FILE>' cannot be used multiple times"},
      {{"a.toml", "--username"}, "error: a value is required for '--username <NAME>' but none was supplied"},
      {{"a.toml", "--username", "\xff"}, "error: invalid UTF-8 was detected in the value of '--username <NAME>'"},
      {{"a.toml", "--password", "secret"}, "error: unexpected argument '--password' found"},
      {{"a.toml", "--connect-rate", "0"},
       "error: invalid value '0' for '--connect-rate <N>': not a positive number of connections per second"},
      {{"a.toml", "--connect-rate=fast"},
       "error: invalid value 'fast' for '--connect-rate <N>': not a positive number of connections per second"},
      {{"a.toml", "--connect-rate", "1e-9"},
       "error: invalid value '1e-9' for '--connect-rate <N>': fewer than one connection a day (the lowest rate is "
       "1.16e-5)"},
      {{"a.toml", "--connect-rate", "1e-320"},
       "error: invalid value '1e-320' for '--connect-rate <N>': fewer than one connection a day (the lowest rate is "
       "1.16e-5)"},
      {{"a.toml", "--connect-timeout", "0s"},
       "error: invalid value '0s' for '--connect-timeout <DURATION>': the timeout must be longer than zero"},
      {{"a.toml", "--connect-timeout", "5x"},
       "error: invalid value '5x' for '--connect-timeout <DURATION>': invalid time unit 'x'"},
      {{"a.toml", "--connect-timeout="}, "error: a value is required for '--connect-timeout <DURATION>' but none was supplied"},
      {{"a.toml", "--connect-timeout=1s", "--connect-timeout=2s"},
       "error: the argument '--connect-timeout <DURATION>' cannot be used multiple times"},
      {{"a.toml", "--source-address", "127.0.0.2,nowhere"},
       "error: invalid value '127.0.0.2,nowhere' for '--source-address <ADDR>[,<ADDR>...]': 'nowhere' is not an IP address"},
      {{"a.toml", "--source-address", "127.0.0.2,"},
       "error: invalid value '127.0.0.2,' for '--source-address <ADDR>[,<ADDR>...]': '' is not an IP address"},
      {{"a.toml", "--stats"}, "error: a value is required for '--stats <INTERVAL>' but none was supplied"},
      {{"a.toml", "--stats", "5x"}, "error: invalid value '5x' for '--stats <INTERVAL>': invalid time unit 'x'"},
      {{"a.toml", "--stats", "0s"},
       "error: invalid value '0s' for '--stats <INTERVAL>': the interval must be longer than zero"},
      {{"a.toml", "--stats=1s", "--stats=2s"}, "error: the argument '--stats <INTERVAL>' cannot be used multiple times"},
      {{"a.toml", "--metrics-listen", "9100"},
       "error: invalid value '9100' for '--metrics-listen <ADDR:PORT>': expected ADDR:PORT"},
      {{"a.toml", "--metrics-listen", "localhost:9100"},
       "error: invalid value 'localhost:9100' for '--metrics-listen <ADDR:PORT>': the address must be a numeric IPv4 "
       "address or an IPv6 address in brackets"},
      {{"a.toml", "--metrics-listen", "::1:9100"},
       "error: invalid value '::1:9100' for '--metrics-listen <ADDR:PORT>': the address must be"},
      {{"a.toml", "--metrics-listen", "127.0.0.1:0"},
       "error: invalid value '127.0.0.1:0' for '--metrics-listen <ADDR:PORT>': the port must be from 1 to 65535"},
      {{"a.toml", "--metrics-listen", "127.0.0.1:65536"},
       "error: invalid value '127.0.0.1:65536' for '--metrics-listen <ADDR:PORT>': the port must be from 1 to 65535"},
      {{"a.toml", "--metrics-listen"},
       "error: a value is required for '--metrics-listen <ADDR:PORT>' but none was supplied"},
      {{"a.toml", "--shard", "3/3"}, "error: invalid value '3/3' for '--shard <K/N>': K must be below N"},
      {{"a.toml", "--shard", "0/0"}, "error: invalid value '0/0' for '--shard <K/N>': N must be from 1 to 4294967295"},
      {{"a.toml", "--shard", "1"}, "error: invalid value '1' for '--shard <K/N>': expected K/N, two decimal numbers"},
      {{"a.toml", "--shard", "-1/3"}, "error: invalid value '-1/3' for '--shard <K/N>': expected K/N, two decimal numbers"},
      {{"a.toml", "--shard", "1/ 3"}, "error: invalid value '1/ 3' for '--shard <K/N>': expected K/N, two decimal numbers"},
      {{"a.toml", "--shard", "0/3", "--shard", "1/3"}, "error: the argument '--shard <K/N>' cannot be used multiple times"},
      {{"a.toml", "--check", "--check"}, "error: the argument '--check' cannot be used multiple times"},
      // The report's file is made with the command line: a path that cannot take it stops the
      // run before anything connects.
      {{"a.toml", "--report", "/nonexistent/run.html"},
       "error: invalid value '/nonexistent/run.html' for '--report <FILE.html>': cannot create a file in /nonexistent: "
       "No such file or directory\n"},
      {{"a.toml", "--report", "/tmp"}, "error: invalid value '/tmp' for '--report <FILE.html>': the path names a folder\n"},
      {{"a.toml", "--report="}, "error: a value is required for '--report <FILE.html>' but none was supplied"},
      {{"a.toml", "--sparkplug3", "--sparkplug3"}, "error: the argument '--sparkplug3' cannot be used multiple times"},
  };
  // Each argument is shown in brackets in the trace, so empty values and inner spaces stay
  // visible.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto result = radaz_ivozo::test_support::run(command(c.args));
    // Status 2 marks a command-line fault, apart from the status 1 of a failure after parsing.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    // The usage line must appear as a whole line of its own somewhere after the message.
    EXPECT_NE(result.err.find("\n" + kUsage + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("For more information, try '--help'.\n")) << result.err;
  }
}

// Defaults come from the table when an option is absent; the port's depends on --tls, which
// --help lists after it.
TEST(CommandLineTest, DefaultsAndTheTlsPort) {
  using radaz_ivozo::redodod::Args;
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
  };
  // An explicit --port wins over the TLS default whether --tls comes before or after it. Only
  // without --port does --tls move the port from 1883 to 8883.
  const Case cases[] = {
      {{"a.toml"}, 1883},
      {{"a.toml", "--tls"}, 8883},
      {{"--port", "1883", "--tls", "a.toml"}, 1883},
      {{"a.toml", "--port=9"}, 9},
  };
  for (const Case& c : cases) {
    // argv is built as main would receive it: a program name first, then pointers into c.args,
    // which outlives the call. The const_cast only fits the char* parameter.
    std::vector<char*> argv{const_cast<char*>("redodod")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Only an Args alternative in the result counts as a successful parse here.
    auto parsed = radaz_ivozo::redodod::parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    const Args& args = std::get<Args>(parsed);
    EXPECT_EQ(args.schema, "a.toml");
    // None of the cases sets the host or the report interval, so both come from their defaults;
    // --help lists the interval's default as 5s.
    EXPECT_EQ(args.broker_host, "localhost");
    EXPECT_EQ(args.broker_port, c.port);
    EXPECT_EQ(args.report_interval, (radaz_ivozo::Duration{5, 0}));
  }
}

TEST(CommandLineTest, HelpListsArgumentsOptionsAndDefaults) {
  for (const char* flag : {"-h", "--help"}) {
    auto result = radaz_ivozo::test_support::run(command({flag}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(kUsage + "\n")) << result.out;
    // Each entry must appear somewhere in the help text. "--tls " keeps a trailing space, so
    // "--tls-insecure" alone cannot satisfy it.
    for (const char* expected :
         {"<SCHEMA>", "--host <BROKER_HOST>", "[default: localhost]", "--port <BROKER_PORT>", "[default: 1883]",
          "--report-interval <REPORT_INTERVAL>", "[default: 5s]", "--stats <INTERVAL>", "--metrics-listen <ADDR:PORT>",
          "--check", "--shard <K/N>", "--sparkplug3", "--primary-host <HOST_ID>", "--clock-timestamps", "-h, --help", "-V, --version", "--tls ", "--cafile <FILE>", "--cert <FILE>",
          "--key <FILE>", "--tls-insecure", "--username <NAME>", "--password-file <FILE>", "REDODOD_PASSWORD",
          "--connect-rate <N>", "--source-address <ADDR>[,<ADDR>...]", "--report <FILE.html>",
          "--connect-timeout <DURATION>", "[default: 10s]"}) {
      EXPECT_NE(result.out.find(expected), std::string::npos) << expected;
    }
  }
}

TEST(CommandLineTest, UsageNamesTheInvokedFile) {
  // The link's name carries the process id so that parallel runs do not collide. A stale link is
  // removed first, since create_symlink fails when the name already exists.
  auto link = std::filesystem::temp_directory_path() / ("sim-" + std::to_string(getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(kBinary, link);
  auto result = radaz_ivozo::test_support::run({link.string(), "--help"});
  // Removed before the check, so a failing assertion does not leave the link behind.
  std::filesystem::remove(link);
  // The usage shows the name the program was invoked by, which is the link's file name, not the
  // binary's.
  EXPECT_TRUE(result.out.starts_with("Usage: " + link.filename().string() + " [OPTIONS] <SCHEMA>\n")) << result.out;
}

TEST(CommandLineTest, VersionHasThreeLinesAndReadsNoSchema) {
  for (const char* flag : {"-V", "--version"}) {
    // The schema path names nothing and comes first: the version must print without the schema
    // being read.
    auto result = radaz_ivozo::test_support::run(command({"/no/such/schema.toml", flag}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Three lines: a three-part version number, a 40-digit hexadecimal commit, and the platform
    // with a timestamp and its UTC offset. The regex is static, so it is compiled once for both
    // flags.
    static const std::regex shape(
        "redodod version: \\d+\\.\\d+\\.\\d+\n"
        "git: [0-9a-f]{40}\n"
        "build: linux-x86_64 \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} [+-]\\d{2}:\\d{2}\n");
    // regex_match needs the whole output to match, final newline included, so a fourth line would
    // fail.
    EXPECT_TRUE(std::regex_match(result.out, shape)) << result.out;
  }
}

// A schema that cannot be read is not a command-line fault: the supervisor reports it.
TEST(CommandLineTest, UnreadableSchemaEndsWithStatusOne) {
  auto dir = std::filesystem::temp_directory_path() / ("unreadable-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string path;
    std::string system_message;
  };
  // One path that does not exist and one that names the folder itself; each must end with the
  // system's message and its error number in parentheses.
  const Case cases[] = {
      {(dir / "missing.toml").string(), "No such file or directory (os error 2)"},
      {dir.string(), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // --port 0 and --report-interval 0s pass the parser (the port range starts at 0), so the
    // failure can only come from reading the schema.
    auto result = radaz_ivozo::test_support::run(command({c.path, "--port", "0", "--report-interval", "0s"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The error chain prints the outer error, a blank line, then each cause numbered from 0.
    EXPECT_EQ(result.err,
              "Error: parse schema from file error\n\nCaused by:\n"
              "    0: read schema file error\n"
              "    1: " + c.system_message + "\n");
  }
  std::filesystem::remove_all(dir);
}

// Ids become topic levels: one holding a wildcard or NUL stops the run before any node is
// set up (no client_id line), the first such id of the file named, group id first.
TEST(CommandLineTest, IdsThatCannotBeTopicLevelsEndWithStatusOne) {
  auto dir = std::filesystem::temp_directory_path() / ("ids-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Builds a schema whose first node is valid and whose second node and device take the given ids;
  // the group id goes into group_id.
  auto schema = [](const std::string& group, const std::string& node, const std::string& device) {
    return "group_id = \"" + group + "\"\n[timestamp]\ninterval = \"1000\"\n"
           "[[node_devices]]\nnode = \"ok\"\n[[node_devices.metrics]]\nname = \"m\"\nvalue = { type = \"int32\", fixed = 1 }\n"
           "[[node_devices]]\nnode = \"" + node + "\"\ndevice = \"" + device + "\"\n"
           "[[node_devices.metrics]]\nname = \"m\"\nvalue = { type = \"int32\", fixed = 1 }\n";
  };
  struct Case {
    std::string schema;
    std::string err;
  };
  const Case cases[] = {
      {schema("G+", "n#", "d"), "Error: group id \"G+\" contains '+', which MQTT topic names cannot carry\n"},
      {schema("G", "n#", "d+"), "Error: node id \"n#\" contains '#', which MQTT topic names cannot carry\n"},
      {schema("G", "n", "d\\u0000"), "Error: device id \"d\\0\" contains NUL, which MQTT topic names cannot carry\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const auto path = dir / "schema.toml";
    // The temporary ofstream is closed at the end of this statement, so the child reads the whole
    // schema.
    std::ofstream(path) << c.schema;
    // Port 1 only has to pass parsing; the run must stop on the ids before any node is set up.
    auto result = radaz_ivozo::test_support::run(command({path.string(), "--port", "1", "--report-interval", "0s"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
