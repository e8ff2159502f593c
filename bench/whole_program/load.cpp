// Load benchmark: a real mosquitto on a free loopback port, a counting subscriber, and the
// simulator (or the baseline publisher) at a given shape. Prints offered and delivered
// rates, the time until every birth was seen, CPU per million delivered metrics, memory,
// and the wills delivered after SIGTERM. Every process it starts it stops by PID.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "baseline_publisher.hpp"
#include "schema_generator/group_schema.hpp"
#include "sparkplug_counter.hpp"
#include "support/test_pki.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Raises the soft limit on open descriptors to the hard limit, so this process and every child
// spawned after it can hold one descriptor per connection; a failed getrlimit leaves the limit as
// it was, and a failed setrlimit is not reported.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Asks the kernel for a free loopback port by binding to port 0, reads back the number it picked,
// and closes the socket so that a broker or metrics listener can bind that number next.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One GET of the simulator's metrics endpoint, as a Prometheus server would make it; the
// body is read and dropped. Bounded by a socket timeout.
std::size_t scrape(int port) {
  // HTTP/1.0 makes the server close the connection after its answer, so the receive loop below
  // ends at end of stream; the two-second receive timeout also ends it if the answer stalls. The
  // return value is the byte count, zero if the connect or send failed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t received = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
    // The size minus one leaves out the array's terminating NUL, so only the request text goes on
    // the wire.
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return received;
}

// Readiness probe: true once something listens on the loopback port, which is how the broker's
// start is detected.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Forks and execs `argv` in a process group of its own, with stdout and stderr both sent to
// `out_path`. The parent gets the child's PID, or -1 if fork failed. execvp searches PATH, which
// is how the bare name "mosquitto" is found.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own keeps a terminal's Ctrl-C aimed at this benchmark from reaching the
    // broker and publishers directly; they are stopped only by the signals sent to their PIDs.
    setpgid(0, 0);
    // A broker or simulator of thousands of connections needs a descriptor for each.
    raise_open_file_limit();
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed; 127 is the shell's code for a command that could not be run,
    // and _exit skips the parent's atexit handlers and stdio buffers copied by fork.
    _exit(127);
  }
  return pid;
}

// Polls every 2 ms without blocking and returns the raw wait status once the child is reaped, or
// nullopt at the deadline. A reaped child cannot be waited for again, so each PID must succeed
// here only once.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// SIGTERM first, with five seconds to exit; then SIGKILL. The guard skips a PID that was never
// started or whose fork failed.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_exit(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
  }
}

// User + system CPU seconds of a process, from /proc.
double cpu_seconds(pid_t pid) {
  // The command name in field 2 is in parentheses and may itself contain spaces or ')', so parsing
  // starts after the last ')'. Skipping ") " puts the stream at field 3, which is why the counter
  // starts at 3 and fields 14 and 15 are utime and stime in clock ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close_paren = stat.rfind(')');
  // A process that is gone or unreadable yields an empty text, and so zero CPU seconds.
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // Converts ticks to seconds: with 100 ticks per second, utime 250 and stime 50 give 3.0 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key) + 1)) / 1024.0;
  }
  return 0;
}

// Data segments sent so far on the established TCP connections to the broker's `port`, from
// the kernel's counters (ss). A send call of less than one segment's worth (64 KiB on
// loopback) with Nagle off leaves as one segment, so this counts the publishers' send calls
// without tracing them; the counting subscriber's few segments (a SUBSCRIBE, pings) are in
// it too.
std::uint64_t data_segments_to(int port) {
  // ss -i prints each connection's TCP info, including data_segs_out; -H drops the header, and the
  // filter keeps established connections whose destination is the broker's port, so only
  // client-to-broker sends are counted.
  std::string command = "ss -tinH state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::uint64_t total = 0;
  char buffer[4096];
  std::string rest;
  const std::string key = "data_segs_out:";
  // Reads the pipe in 4 KiB pieces, so a key or its number can be cut between two reads; `rest`
  // carries the unfinished tail into the next read.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    rest.append(buffer, n);
    std::size_t at = 0;
    while ((at = rest.find(key, at)) != std::string::npos) {
      std::size_t end = rest.find_first_not_of("0123456789", at + key.size());
      // find_first_not_of returns npos when the digits reach the end of what has been read so far;
      // `at` then still points at this key, and the erase below keeps the key for the next pass.
      if (end == std::string::npos) break;  // the number may go on in the next read
      total += std::stoull(rest.substr(at + key.size(), end - at - key.size()));
      at = end;
    }
    // Keep what may be the start of a key or a number cut by the read.
    rest.erase(0, at != std::string::npos ? at : rest.size() - std::min(rest.size(), key.size()));
  }
  pclose(pipe);
  return total;
}

// Seconds in a report interval text of the simulator ("5s", "100ms", "10ms", "1").
double interval_seconds(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) ++digits;
  // Splits a leading number (digits and dots) from its unit. "100ms" gives 100 and "ms", so 0.1 s;
  // "5s" and "1" fall through to the value itself as seconds; "m" multiplies by 60.
  double value = std::stod(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit == "ms") return value / 1e3;
  if (unit == "Ms") return value / 1e6;
  if (unit == "m") return value * 60;
  return value;
}

// One measurement's figures. births_all_ms and exit_ms stay -1 when some lane's births were
// incomplete or some publisher did not exit in time; rc becomes 1 in the first of these cases.
struct Result {
  double delivered_ratio = 0, births_all_ms = -1, payloads_per_s = 0, metrics_per_s = 0, offered_payloads_per_s = 0;
  double cpu_s_per_1M_metrics = 0, sim_cpu_pct = 0, broker_cpu_pct = 0, sim_to_broker_cpu = 0, peak_rss_mib = 0;
  double rss_start_mib = 0, rss_end_mib = 0, bytes_per_payload = 0, exit_ms = -1;
  // Per-node figures divide the summed memory by the total number of nodes, over every lane.
  double rss_kib_per_node = 0, payloads_per_send = 0, steady_kib_per_node = 0;
  double births_cpu_s = 0, broker_rss_mib = 0;
  std::vector<double> births_each_ms;  // per lane: with --shards, per shard
  std::uint64_t wills_delivered = 0, wills_expected = 0;
  int rc = 0;
};

// Clients of one libmosquitto publisher process: three descriptors each, below the usual
// limit of 20,000 open files.
constexpr int kBaselineNodesPerProcess = 5000;

// What publishes: the simulator, the libmosquitto publisher, or the floor (ready-made bytes,
// batched as the simulator batches them).
enum class Publisher { simulator, baseline, floor };

// The name shown in the text report and in the JSON "publisher" field.
const char* publisher_name(Publisher p) {
  return p == Publisher::simulator ? "redodod" : p == Publisher::baseline ? "baseline" : "floor";
}

}  // namespace

// Runs one measurement, or two with --against-floor or --against-baseline, and prints them as text
// or as one JSON object. With --publisher or --floor-publisher the same binary instead becomes one
// of the comparison publisher processes that the measurement itself spawns.
int main(int argc, char** argv) {
  CLI::App app{"Load benchmark of redodod against a real mosquitto"};
  int nodes = 10, devices = 10, metrics = 10, payload_bytes = 0;
  std::string interval = "1s";
  double duration = 20, warmup = 5;
  bool baseline = false, floor_only = false, against_floor = false, json = false, publisher_mode = false, floor_mode = false,
       tls = false;
  // shards is the number of lanes, each with its own broker, counter and publisher processes.
  int per_send = 0, shards = 1;
  bool against_baseline = false;
  std::string source_address;
  std::string host = "127.0.0.1";
  std::string simulator;
  int port = 0;
  app.add_option("--nodes", nodes);
  app.add_option("--devices", devices);
  app.add_option("--metrics", metrics);
  app.add_option("--interval", interval, "report interval, e.g. 5s, 100ms");
  app.add_option("--duration", duration, "seconds of the measured window");
  app.add_option("--warmup", warmup, "seconds between the last birth and the window");
  app.add_option("--payload-bytes", payload_bytes, "baseline payload size (default: about a data payload)");
  app.add_flag("--baseline", baseline, "measure the libmosquitto baseline publisher instead");
  app.add_flag("--floor", floor_only, "measure the floor instead: ready-made payloads, a node's cycle per send call");
  app.add_flag("--against-floor", against_floor, "measure the simulator, then the floor at the same shape, and print ours / floor");
  app.add_flag("--against-baseline", against_baseline,
               "measure the simulator, then the libmosquitto baseline at the same shape, and print the births' ours / baseline");
  app.add_option("--shards", shards,
                 "N brokers and N simulators, each running --shard K/N of the nodes against its own broker (a fleet beyond one process)")
      ->check(CLI::Range(1, 250));
  app.add_option("--per-send", per_send, "the floor's payloads per send call (default: a node's whole cycle)");
  app.add_flag("--json", json);
  app.add_flag("--tls", tls, "the simulator connects over TLS (the broker gets a TLS listener)");
  app.add_option("--source-address", source_address, "passed to the simulator");
  app.add_option("--redodod", simulator, "the simulator to measure (default: this build's), e.g. another build's for a before-and-after");
  std::vector<std::string> simulator_args;
  app.add_option("--redodod-arg", simulator_args, "an option passed on to the simulator (repeatable), e.g. --redodod-arg=--sparkplug3");
  // The simulator's own figures, to measure what they cost.
  std::string stats_interval;
  bool metrics_endpoint = false;
  app.add_option("--stats", stats_interval, "run redodod with --stats INTERVAL");
  app.add_flag("--metrics-listen", metrics_endpoint,
               "run redodod with --metrics-listen on a free loopback port, scraped every second of the window");
  // Internal: the baseline publisher's own process.
  app.add_flag("--publisher", publisher_mode)->group("");
  app.add_flag("--floor-publisher", floor_mode)->group("");
  app.add_option("--broker-port", port)->group("");
  int first_node = 0;
  app.add_option("--first-node", first_node)->group("");
  // CLI11_PARSE returns from main on bad options or --help.
  CLI11_PARSE(app, argc, argv);
  raise_open_file_limit();
  // Without --payload-bytes the comparison payload grows with the metric count: 10 metrics give 20
  // × 10 + 12 = 212 bytes.
  if (payload_bytes == 0) payload_bytes = 20 * metrics + 12;
  // A fleet of shards is stopped as a user stops a terminal's run; one process as a service is.
  const int stop_signal = shards > 1 ? SIGINT : SIGTERM;
  const char* const stop_name = shards > 1 ? "SIGINT" : "SIGTERM";

  // The spawned comparison publishers land here and run until killed. The aggregate follows
  // BaselineOptions' field order, so the host stays the loopback default, the group is "load" as
  // in the generated schema, and the interval text is turned into seconds.
  if (publisher_mode || floor_mode) {
    BaselineOptions o{host, port, nodes, devices, interval_seconds(interval), metrics, payload_bytes, "load", per_send,
                      first_node};
    return floor_mode ? run_floor_publisher(o) : run_baseline_publisher(o);
  }

  // A scratch directory per PID holds the schema, broker configs and logs; it is removed after the
  // last measurement.
  const fs::path work = fs::temp_directory_path() / ("redodod-load-" + std::to_string(getpid()));
  fs::create_directories(work);
  // The benchmark's own directory, where the "load" binary is found for re-execution as a
  // publisher; the default simulator is looked up in the build directory given at compile time
  // instead.
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  const std::string build_dir = REDODOD_BINARY_DIR;
  const std::string schema = (work / "schema.toml").string();
  {
    // The generated schema has the shape of the comparison publishers: group "load", nodes
    // "node<N>", devices "dev<N>", and the same metric count on every node and device.
    radaz_ivozo::schema_generator::GroupShape shape;
    shape.group = "load";
    shape.node_prefix = "node";
    shape.device_prefix = "dev";
    shape.nodes = nodes;
    shape.devices = devices;
    shape.node_metrics = shape.device_metrics = radaz_ivozo::schema_generator::every_kind_metrics(metrics);
    std::ofstream file(schema, std::ios::binary);
    radaz_ivozo::schema_generator::write_group_schema(
        shape, [&](std::string_view piece) { file.write(piece.data(), std::streamsize(piece.size())); });
    // Flushing reports a failed write of any piece; the benchmark stops before starting any
    // process.
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", schema.c_str());
      return 1;
    }
  }

  // One measurement, each against brokers of its own: one lane (a broker, its counting
  // subscriber and a publisher) or, with --shards N, N lanes whose simulators run `--shard
  // K/N` of the same schema, as a fleet beyond one process runs. Rates, CPU and memory are
  // summed over the lanes; the births are complete when every lane's are.
  auto measure = [&](Publisher publisher) {
    // Every measurement builds its brokers, counters and publishers from scratch and stops them
    // before returning, so two measurements never share a broker.
    Result r;
    // The counter always subscribes over plain TCP; with --tls the simulator alone uses TLS.
    std::optional<radaz_ivozo::test_support::TestPki> pki;
    // With --tls, the test PKI supplies a CA and a server key pair for the brokers' TLS listeners
    // and the simulator's --cafile.
    if (tls) pki.emplace();
    struct Lane {
      int port = 0, tls_port = 0, metrics_port = 0, nodes = 0;
      pid_t broker = -1;
      // What publishes to this lane's broker: the simulator, or the comparison publisher's
      // processes (libmosquitto holds three descriptors per client, so one process of it
      // cannot hold 10,000 clients).
      std::vector<pid_t> publishers;
      std::unique_ptr<SparkplugCounter> counter;
      std::uint64_t entities = 0;
      // -1 until this lane's counter has seen every one of its entities born.
      double births_ms = -1;
    };
    std::vector<Lane> lanes(static_cast<std::size_t>(shards));
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      Lane& lane = lanes[k];
      // Shard K runs the nodes at positions K, K + N, ...: the first nodes % N shards one more.
      lane.nodes = nodes / shards + (static_cast<int>(k) < nodes % shards ? 1 : 0);
      // One entity per node plus one per device: 4 nodes with 10 devices each are 44 entities.
      lane.entities = static_cast<std::uint64_t>(lane.nodes) * static_cast<std::uint64_t>(devices + 1);
      lane.port = free_port();
      if (pki) lane.tls_port = free_port();
      const std::string name = shards > 1 ? "mosquitto-" + std::to_string(k) : "mosquitto";
      {
        std::ofstream conf(work / (name + ".conf"));
        // No persistence, large queue limits and no inflight limit keep the broker from dropping
        // or throttling under load; max_connections -1 removes the connection cap.
        conf << "listener " << lane.port << " 127.0.0.1\nallow_anonymous true\nmax_connections -1\n"
             << "persistence false\nlog_type error\nmax_queued_messages 1000000\nmax_queued_bytes 0\nmax_inflight_messages 0\n";
        if (pki) conf << pki->listener(lane.tls_port, pki->server_cert(), pki->server_key(), false);
      }
      // All brokers start before any is waited for, so their start-ups overlap.
      lane.broker = spawn({"mosquitto", "-c", (work / (name + ".conf")).string()}, (work / (name + ".log")).string());
    }
    // Each broker gets up to ten seconds to accept; there is no error here if it never does, and
    // the counter's connect wait and the births deadline then run out instead.
    for (Lane& lane : lanes) {
      auto ready_deadline = Clock::now() + std::chrono::seconds(10);
      while (!accepts(lane.port) && Clock::now() < ready_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
      for (Lane& lane : lanes) {
        // The counter connects to the broker's plain port even with --tls.
        lane.counter = std::make_unique<SparkplugCounter>("127.0.0.1", lane.port);
        auto sub_deadline = Clock::now() + std::chrono::seconds(10);
        while (!lane.counter->connected() && Clock::now() < sub_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Adds up one per-PID figure (CPU seconds or memory) over a lane's publisher processes.
      auto of_publishers = [](const Lane& lane, auto figure) {
        double sum = 0;
        for (pid_t p : lane.publishers) sum += figure(p);
        return sum;
      };
      auto summed = [&](auto figure) {
        double sum = 0;
        for (const Lane& lane : lanes) sum += figure(lane);
        return sum;
      };
      // Adds up every lane's counter fields into one total.
      auto counts = [&] {
        Counts sum;
        for (const Lane& lane : lanes) {
          Counts c = lane.counter->counts();
          sum.payloads += c.payloads, sum.data += c.data, sum.data_metrics += c.data_metrics, sum.births += c.births;
          sum.deaths += c.deaths, sum.bytes += c.bytes;
        }
        return sum;
      };
      auto segments = [&] {
        std::uint64_t sum = 0;
        for (const Lane& lane : lanes) sum += data_segments_to(lane.port);
        return sum;
      };

      // Offered rate is every entity once per report interval: 10 nodes × (10 + 1) entities every
      // 1 s gives 110 payloads/s.
      const std::uint64_t entities = static_cast<std::uint64_t>(nodes) * static_cast<std::uint64_t>(devices + 1);
      const double period = interval_seconds(interval);
      r.offered_payloads_per_s = static_cast<double>(entities) / period;
      // Births are timed from just before the first publisher is spawned.
      const auto started = Clock::now();
      for (std::size_t k = 0; k < lanes.size(); ++k) {
        Lane& lane = lanes[k];
        if (publisher != Publisher::simulator) {
          // The floor runs one process per lane; the baseline splits a lane into processes of at
          // most 5,000 nodes. With 12,000 nodes those are first nodes 0, 5000 and 10000, holding
          // 5000, 5000 and 2000 nodes.
          const int per_process = publisher == Publisher::baseline ? kBaselineNodesPerProcess : lane.nodes;
          for (int first_node = 0; first_node < lane.nodes; first_node += per_process) {
            const int count = std::min(per_process, lane.nodes - first_node);
            lane.publishers.push_back(spawn(
                {exe_dir.string() + "/load", publisher == Publisher::floor ? "--floor-publisher" : "--publisher",
                 "--broker-port", std::to_string(lane.port), "--nodes", std::to_string(count), "--first-node",
                 std::to_string(first_node), "--devices", std::to_string(devices), "--metrics", std::to_string(metrics),
                 "--interval", interval, "--payload-bytes", std::to_string(payload_bytes), "--per-send",
                 std::to_string(per_send)},
                (work / ("publisher-" + std::to_string(first_node) + ".log")).string()));
          }
          // Comparison publishers get no simulator options; the rest of the loop builds the
          // simulator's command line.
          continue;
        }
        std::vector<std::string> argv{simulator.empty() ? build_dir + "/redodod" : simulator, "--host", "127.0.0.1",
                                      "--report-interval", interval};
        // With --tls the simulator alone connects over TLS; the counter stays on plain TCP.
        if (pki) {
          argv.insert(argv.end(), {"--tls", "--port", std::to_string(lane.tls_port), "--cafile", pki->ca()});
        } else {
          argv.insert(argv.end(), {"--port", std::to_string(lane.port)});
        }
        // Shard K of N gets the text "K/N", e.g. "2/4".
        if (shards > 1) argv.insert(argv.end(), {"--shard", std::to_string(k) + "/" + std::to_string(shards)});
        if (!source_address.empty()) {
          argv.insert(argv.end(), {"--source-address", source_address});
        } else if (shards > 1) {
          // Each shard from a loopback address of its own: its own ~28,000 ephemeral ports
          // whatever else the machine connects to.
          argv.insert(argv.end(), {"--source-address", "127.0.0." + std::to_string(2 + k)});
        }
        // Passed-on options come after the benchmark's own and before the schema path.
        argv.insert(argv.end(), simulator_args.begin(), simulator_args.end());
        if (!stats_interval.empty()) argv.insert(argv.end(), {"--stats", stats_interval});
        if (metrics_endpoint) {
          // Each lane's simulator gets its own loopback metrics port, scraped once a second in the
          // window.
          lane.metrics_port = free_port();
          argv.insert(argv.end(), {"--metrics-listen", "127.0.0.1:" + std::to_string(lane.metrics_port)});
        }
        argv.push_back(schema);
        // The simulator's output is discarded; only the comparison publishers keep logs in the
        // work directory.
        lane.publishers.push_back(spawn(argv, "/dev/null"));
      }
      // Every birth, bounded by a minute plus a millisecond per entity.
      auto births_deadline = started + std::chrono::seconds(60) + std::chrono::milliseconds(entities);
      // Each lane's births time is taken once, when its counter first reaches the lane's entity
      // count; the loop ends when all are taken or at the deadline. With 110 entities the deadline
      // is 60.11 s after the start.
      for (bool waiting = true; waiting && Clock::now() < births_deadline;) {
        waiting = false;
        for (Lane& lane : lanes) {
          if (lane.births_ms >= 0) continue;
          if (lane.counter->entities_born() >= lane.entities) {
            lane.births_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
          } else {
            waiting = true;
          }
        }
        if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The overall time is the slowest lane's. Any incomplete lane sets -1, and the check on
      // r.births_all_ms >= 0 keeps a later complete lane from overwriting it.
      r.births_all_ms = 0;
      for (std::size_t k = 0; k < lanes.size(); ++k) {
        const Lane& lane = lanes[k];
        r.births_each_ms.push_back(lane.births_ms);
        if (lane.births_ms >= 0 && r.births_all_ms >= 0) {
          r.births_all_ms = std::max(r.births_all_ms, lane.births_ms);
          continue;
        }
        r.births_all_ms = -1;
        std::fprintf(stderr, "%sonly %zu of %llu entities were born\n",
                     shards > 1 ? ("shard " + std::to_string(k) + ": ").c_str() : "", lane.counter->entities_born(),
                     static_cast<unsigned long long>(lane.entities));
        // An incomplete birth fails the whole run but the measurement goes on, so the other
        // figures are still printed.
        r.rc = 1;
      }
      // The simulators' CPU from their start to the last birth: reading the schema and the
      // connection storm.
      r.births_cpu_s = summed([&](const Lane& lane) { return of_publishers(lane, cpu_seconds); });
      // The warmup lets the publishers settle after the births before anything is read for the
      // window.
      std::this_thread::sleep_for(std::chrono::duration<double>(warmup));

      // Reads the window's start: send segments, publisher and broker CPU, and publisher memory.
      // The same readings after the window give the differences below.
      const std::uint64_t segments0 = segments();
      double sim0 = summed([&](const Lane& lane) { return of_publishers(lane, cpu_seconds); });
      double broker0 = summed([&](const Lane& lane) { return cpu_seconds(lane.broker); });
      r.rss_start_mib = summed([&](const Lane& lane) { return of_publishers(lane, [](pid_t p) { return status_mib(p, "VmRSS:"); }); });
      // The counts and the window's clock read together: the rates divide one by the other.
      Counts c0 = counts();
      // The window is measured from here, after the counts were read, and ends after a second read
      // of the counts.
      auto t0 = Clock::now();
      const auto window_end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
      while (Clock::now() < window_end) {
        // The wait is cut into slices of at most one second, so each lane with a metrics endpoint
        // is scraped about once a second, and never after the window has ended.
        std::this_thread::sleep_until(std::min(window_end, Clock::now() + std::chrono::seconds(1)));
        for (const Lane& lane : lanes) {
          if (lane.metrics_port != 0 && Clock::now() < window_end) scrape(lane.metrics_port);
        }
      }
      Counts c1 = counts();
      // Before the other readings: the kernel's counters take a process each to read.
      double window = std::chrono::duration<double>(Clock::now() - t0).count();
      double sim1 = summed([&](const Lane& lane) { return of_publishers(lane, cpu_seconds); });
      double broker1 = summed([&](const Lane& lane) { return cpu_seconds(lane.broker); });
      const std::uint64_t segments1 = segments();
      r.rss_end_mib = summed([&](const Lane& lane) { return of_publishers(lane, [](pid_t p) { return status_mib(p, "VmRSS:"); }); });
      // With several lanes, the sum of each process's own peak.
      r.peak_rss_mib = summed([&](const Lane& lane) { return of_publishers(lane, [](pid_t p) { return status_mib(p, "VmHWM:"); }); });
      r.broker_rss_mib = summed([&](const Lane& lane) { return status_mib(lane.broker, "VmRSS:"); });
      // 50 MiB peak over 1,000 nodes is 51.2 KiB per node.
      r.rss_kib_per_node = r.peak_rss_mib * 1024 / nodes;
      // What a node holds for its life, once the births (and the schema's text) are behind.
      r.steady_kib_per_node = r.rss_start_mib * 1024 / nodes;
      // Payloads delivered per data segment sent to the brokers: 1,100 payloads over 100 segments
      // give 11. Stays 0 when no segments were counted.
      if (segments1 > segments0) r.payloads_per_send = static_cast<double>(c1.payloads - c0.payloads) / static_cast<double>(segments1 - segments0);

      // The rates use data payloads only; births and deaths count in the bytes per payload but not
      // in the delivered rate.
      double data = static_cast<double>(c1.data - c0.data);
      double delivered_metrics = static_cast<double>(c1.data_metrics - c0.data_metrics);
      r.payloads_per_s = data / window;
      r.metrics_per_s = delivered_metrics / window;
      // A ratio of 1 means every offered data payload reached the subscriber during the window.
      r.delivered_ratio = r.payloads_per_s / r.offered_payloads_per_s;
      r.bytes_per_payload = c1.payloads > c0.payloads ? static_cast<double>(c1.bytes - c0.bytes) / static_cast<double>(c1.payloads - c0.payloads) : 0;
      // CPU seconds over wall seconds, as a percentage: 3 s in a 20 s window is 15 %. Several
      // threads or processes can take it past 100.
      r.sim_cpu_pct = 100 * (sim1 - sim0) / window;
      r.broker_cpu_pct = 100 * (broker1 - broker0) / window;
      // 2 CPU seconds for 10 million delivered metrics gives 0.2 s per million; no metrics gives
      // 0.
      r.cpu_s_per_1M_metrics = delivered_metrics > 0 ? (sim1 - sim0) / delivered_metrics * 1e6 : 0;
      r.sim_to_broker_cpu = broker1 > broker0 ? (sim1 - sim0) / (broker1 - broker0) : 0;

      // The end: every connected node's will must reach the subscribers.
      std::uint64_t deaths0 = counts().deaths;
      auto stop_started = Clock::now();
      for (const Lane& lane : lanes) {
        // Every publisher is signalled before any is waited for, so they all shut down at once.
        for (pid_t p : lane.publishers) kill(p, stop_signal);
      }
      // exit_ms ends as the time when the last publisher was reaped, since they are waited for in
      // turn; one publisher missing its 30 seconds sets -1, which later exits do not overwrite,
      // and that publisher is killed.
      r.exit_ms = 0;
      for (const Lane& lane : lanes) {
        for (pid_t p : lane.publishers) {
          auto status = wait_exit(p, std::chrono::seconds(30));
          if (status && r.exit_ms >= 0) {
            r.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_started).count();
          } else if (!status) {
            r.exit_ms = -1;
            kill(p, SIGKILL), wait_exit(p, std::chrono::seconds(5));
          }
        }
      }
      // One will per node is expected, summed over every lane.
      r.wills_expected = static_cast<std::uint64_t>(nodes);
      auto wills_deadline = Clock::now() + std::chrono::seconds(15);
      while (counts().deaths - deaths0 < r.wills_expected && Clock::now() < wills_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      r.wills_delivered = counts().deaths - deaths0;
      // The counters are destroyed before their brokers are stopped below.
      for (Lane& lane : lanes) lane.counter.reset();
    }
    for (const Lane& lane : lanes) stop(lane.broker);
    return r;
  };

  // --baseline wins over --floor; without either, the simulator is measured.
  const Publisher first = baseline ? Publisher::baseline : floor_only ? Publisher::floor : Publisher::simulator;
  Result r = measure(first);
  std::optional<Result> floor_result;
  // The comparisons run only after a simulator measurement, each with fresh brokers at the same
  // shape.
  if (against_floor && first == Publisher::simulator) floor_result = measure(Publisher::floor);
  // The connection storm's floor: libmosquitto's clients connecting the same number of nodes
  // to the same broker, each publishing its births.
  std::optional<Result> baseline_result;
  if (against_baseline && first == Publisher::simulator) baseline_result = measure(Publisher::baseline);
  // Runs after every measurement, since they all share the schema in this directory.
  fs::remove_all(work);
  // Ours against the floor of the same shape: what value generation, encoding and
  // bookkeeping cost beyond the system calls.
  const double cpu_to_floor = floor_result && floor_result->cpu_s_per_1M_metrics > 0
                                  ? r.cpu_s_per_1M_metrics / floor_result->cpu_s_per_1M_metrics
                                  : 0;
  // With the simulator at 3,000 ms and the baseline at 1,500 ms the ratio is 2.0; it is 0 when
  // either side's births were incomplete or the baseline's time was 0.
  const double births_to_baseline = baseline_result && baseline_result->births_all_ms > 0 && r.births_all_ms >= 0
                                        ? r.births_all_ms / baseline_result->births_all_ms
                                        : 0;

  // One JSON object on one line; fields for shards, the floor or the baseline are appended only
  // when they apply.
  if (json) {
    std::printf(
        "{\"delivered_ratio\": %.5f, \"births_all_ms\": %.0f, \"payloads_per_s\": %.0f, \"metrics_per_s\": %.0f, "
        "\"cpu_s_per_1M_metrics\": %.4f, \"broker_cpu_pct\": %.1f, \"sim_to_broker_cpu\": %.3f, \"peak_rss_mib\": %.1f, "
        "\"wills_delivered\": %llu, \"exit_ms\": %.0f, \"offered_payloads_per_s\": %.0f, \"sim_cpu_pct\": %.1f, "
        "\"rss_start_mib\": %.1f, \"rss_end_mib\": %.1f, \"bytes_per_payload\": %.0f, \"rss_kib_per_node\": %.1f, \"steady_kib_per_node\": %.1f, "
        "\"payloads_per_send\": %.2f, \"publisher\": \"%s\", \"baseline\": %s, \"tls\": %s, \"shards\": %d, "
        "\"births_cpu_s\": %.2f, \"broker_rss_mib\": %.1f",
        r.delivered_ratio, r.births_all_ms, r.payloads_per_s, r.metrics_per_s, r.cpu_s_per_1M_metrics, r.broker_cpu_pct,
        r.sim_to_broker_cpu, r.peak_rss_mib, static_cast<unsigned long long>(r.wills_delivered), r.exit_ms,
        r.offered_payloads_per_s, r.sim_cpu_pct, r.rss_start_mib, r.rss_end_mib, r.bytes_per_payload,
        r.rss_kib_per_node, r.steady_kib_per_node, r.payloads_per_send, publisher_name(first), baseline ? "true" : "false",
        tls ? "true" : "false", shards, r.births_cpu_s, r.broker_rss_mib);
    if (shards > 1) {
      std::printf(", \"births_each_ms\": [");
      // -1 marks a shard whose births did not complete.
      for (std::size_t k = 0; k < r.births_each_ms.size(); ++k) std::printf("%s%.0f", k ? ", " : "", r.births_each_ms[k]);
      std::printf("]");
    }
    if (floor_result) {
      std::printf(", \"floor_cpu_s_per_1M_metrics\": %.4f, \"floor_payloads_per_send\": %.2f, \"floor_delivered_ratio\": %.5f, "
                  "\"cpu_to_floor\": %.3f",
                  floor_result->cpu_s_per_1M_metrics, floor_result->payloads_per_send, floor_result->delivered_ratio,
                  cpu_to_floor);
    }
    if (baseline_result) {
      std::printf(", \"baseline_births_all_ms\": %.0f, \"births_to_baseline\": %.3f", baseline_result->births_all_ms,
                  births_to_baseline);
    }
    std::printf("}\n");
  } else {
    // The text report: one block for the first measurement, then one per comparison run.
    std::printf("%s%s: %d nodes x %d devices x %d metrics every %s, window %.0f s\n", publisher_name(first),
                tls ? " over TLS" : "", nodes, devices, metrics, interval.c_str(), duration);
    if (shards > 1) {
      std::printf("  %d shards, each with a broker of its own; rates, CPU and memory summed over them\n", shards);
    }
    if (first == Publisher::simulator && !simulator_args.empty()) {
      std::string joined;
      for (const std::string& a : simulator_args) joined += " " + a;
      std::printf("  simulator options      %s\n", joined.c_str());
    }
    std::printf("  offered payloads/s      %12.0f\n", r.offered_payloads_per_s);
    std::printf("  delivered payloads/s    %12.0f   (%.2f %% of offered)\n", r.payloads_per_s, 100 * r.delivered_ratio);
    std::printf("  delivered metrics/s     %12.0f\n", r.metrics_per_s);
    std::printf("  bytes per payload       %12.0f\n", r.bytes_per_payload);
    std::printf("  all births seen after   %12.0f ms   (simulator CPU until then %.1f s)\n", r.births_all_ms, r.births_cpu_s);
    if (shards > 1) {
      for (std::size_t k = 0; k < r.births_each_ms.size(); ++k) {
        std::printf("    shard %zu               %12.0f ms\n", k, r.births_each_ms[k]);
      }
    }
    std::printf("  publisher CPU           %12.1f %%   (%.4f s per million metrics)\n", r.sim_cpu_pct, r.cpu_s_per_1M_metrics);
    std::printf("  broker CPU              %12.1f %%   (publisher/broker %.3f)\n", r.broker_cpu_pct, r.sim_to_broker_cpu);
    std::printf("  resident memory         %12.1f MiB peak%s, %.1f -> %.1f MiB over the window\n", r.peak_rss_mib,
                shards > 1 ? " (each process's, summed)" : "", r.rss_start_mib, r.rss_end_mib);
    std::printf("  brokers' memory         %12.1f MiB at the window's end\n", r.broker_rss_mib);
    std::printf("  per node                %12.1f KiB peak, %.1f KiB after the births\n", r.rss_kib_per_node,
                r.steady_kib_per_node);
    std::printf("  payloads per send call  %12.2f   (data segments to the broker)\n", r.payloads_per_send);
    std::printf("  wills after %-7s     %12llu of %llu\n", stop_name, static_cast<unsigned long long>(r.wills_delivered),
                static_cast<unsigned long long>(r.wills_expected));
    std::printf("  exit after %-7s      %12.0f ms\n", stop_name, r.exit_ms);
    if (floor_result) {
      // The floor's batching is shown as the --per-send value, or a node's whole cycle when it was
      // left at 0.
      std::printf("floor at the same shape (ready-made payloads, %s per send call)\n",
                  per_send > 0 ? std::to_string(per_send).c_str() : "a node's cycle");
      std::printf("  delivered payloads/s    %12.0f   (%.2f %% of offered)\n", floor_result->payloads_per_s,
                  100 * floor_result->delivered_ratio);
      std::printf("  publisher CPU           %12.1f %%   (%.4f s per million metrics)\n", floor_result->sim_cpu_pct,
                  floor_result->cpu_s_per_1M_metrics);
      std::printf("  payloads per send call  %12.2f\n", floor_result->payloads_per_send);
      std::printf("  ours / floor            %12.2f   (CPU per million metrics)\n", cpu_to_floor);
    }
    if (baseline_result) {
      std::printf("libmosquitto baseline at the same shape (the connection storm's floor)\n");
      std::printf("  all births seen after   %12.0f ms\n", baseline_result->births_all_ms);
      std::printf("  ours / baseline         %12.2f   (time until every birth was seen)\n", births_to_baseline);
    }
  }
  // Exits 1 when any measurement's births were incomplete; the other figures do not change the
  // exit code.
  return r.rc != 0 || (floor_result && floor_result->rc != 0) || (baseline_result && baseline_result->rc != 0) ? 1 : 0;
}
