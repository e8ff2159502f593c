// How many Sparkplug messages redodod-observe decodes and checks on one core, through the
// MQTT client's read path: a source on 127.0.0.1 (a thread of its own) answers the CONNECT
// and then writes prepared PUBLISH packets as fast as the socket takes them; the client's
// event loop reads and frames them, and every PUBLISH goes to the observer, as in the
// executable. 1,000 nodes of 10 devices, DATA of 10 metrics by alias, seq in order.
//
// Printed: messages per second and the CPU time of the observing thread per message, for
// the full checks and for the count-only path. For instruction counts (the machine is
// shared), `--memory` runs the same packets through the same framing and decoding functions
// without a socket, under callgrind:
//   valgrind --tool=callgrind build/bench/bench_observe --memory 200000
// and divide the instructions by the messages printed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_spb/pb/payload.hpp"
#include "mqtt/client.hpp"
#include "mqtt/packets.hpp"
#include "observe/observer.hpp"

namespace {

using namespace radaz_ivozo;
namespace pb = fake_spb::pb;
using Metric = pb::payload::Metric;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;
constexpr int kDevices = 10;
constexpr int kMetrics = 10;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::int64_t utc_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void add_publish(const std::string& topic, const pb::Payload& payload, mqtt::Bytes& out) {
  const pb::Bytes bytes = pb::encode(payload);
  mqtt::encode_publish(topic, bytes, mqtt::QoS::AtMostOnce, false, false, 0, out);
}

// The births of every entity once, then `rounds` rounds of DATA from each device, as PUBLISH
// packets back to back: births in one buffer, one round of DATA in another (rounds repeat it
// with the seq moving on, so the source rewrites only the seq byte of each).
struct Traffic {
  mqtt::Bytes births;
  mqtt::Bytes round;
  std::vector<std::size_t> seq_offsets;  // of the seq varint in `round`, one per message
  std::size_t messages_per_round = 0;
  std::size_t births_count = 0;
};

Traffic make_traffic() {
  Traffic t;
  const std::uint64_t now_ms = static_cast<std::uint64_t>(utc_microseconds() / 1000);
  for (int n = 0; n < kNodes; ++n) {
    const std::string node = "node" + std::to_string(n);
    pb::Payload birth;
    birth.timestamp = now_ms;
    birth.seq = 0;
    Metric& bdseq = birth.metrics.emplace_back();
    bdseq.name = "bdSeq";
    bdseq.datatype = 4;
    bdseq.value.emplace<Metric::kLong>(0u);
    Metric& rebirth = birth.metrics.emplace_back();
    rebirth.name = "Node Control/Rebirth";
    rebirth.datatype = 11;
    rebirth.value.emplace<Metric::kBoolean>(false);
    add_publish("spBv1.0/bench/NBIRTH/" + node, birth, t.births);
    std::vector<std::string> names;
    for (int m = 0; m < kMetrics; ++m) names.push_back("metric" + std::to_string(m));
    for (int d = 0; d < kDevices; ++d) {
      pb::Payload dbirth;
      dbirth.timestamp = now_ms;
      dbirth.seq = static_cast<std::uint64_t>(1 + d);
      for (int m = 0; m < kMetrics; ++m) {
        Metric& metric = dbirth.metrics.emplace_back();
        metric.name = names[static_cast<std::size_t>(m)];
        metric.alias = static_cast<std::uint64_t>(d * kMetrics + m);
        metric.datatype = 10;
        metric.value.emplace<Metric::kDouble>(1.5);
      }
      add_publish("spBv1.0/bench/DBIRTH/" + node + "/dev" + std::to_string(d), dbirth, t.births);
      ++t.births_count;
    }
    ++t.births_count;
  }
  for (int n = 0; n < kNodes; ++n) {
    for (int d = 0; d < kDevices; ++d) {
      pb::Payload data;
      data.timestamp = now_ms;
      for (int m = 0; m < kMetrics; ++m) {
        Metric& metric = data.metrics.emplace_back();
        metric.alias = static_cast<std::uint64_t>(d * kMetrics + m);
        metric.value.emplace<Metric::kDouble>(2.5 + m);
      }
      // The seq last, always as a two-byte varint (valid protobuf), so that each round
      // rewrites two bytes in place instead of encoding again.
      pb::Bytes bytes = pb::encode(data);
      bytes.insert(bytes.end(), {0x18, 0x80, 0x00});
      mqtt::encode_publish("spBv1.0/bench/DDATA/node" + std::to_string(n) + "/dev" + std::to_string(d), bytes,
                           mqtt::QoS::AtMostOnce, false, false, 0, t.round);
      t.seq_offsets.push_back(t.round.size() - 2);
      ++t.messages_per_round;
    }
  }
  return t;
}

// Seq of a device's message in round r: the node's births took 0 to kDevices, and each round
// moves every device of a node on by one each (1 + kDevices + r * kDevices + d modulo 256).
void set_round_seqs(Traffic& t, std::size_t round) {
  for (std::size_t i = 0; i < t.seq_offsets.size(); ++i) {
    const std::size_t device = i % kDevices;
    const std::size_t seq = (1 + kDevices + round * kDevices + device) % 256;
    t.round[t.seq_offsets[i]] = static_cast<std::uint8_t>(0x80 | (seq & 0x7f));
    t.round[t.seq_offsets[i] + 1] = static_cast<std::uint8_t>(seq >> 7);
  }
}

struct Result {
  std::uint64_t messages = 0;
  double seconds = 0;
  double cpu = 0;
  std::uint64_t violations = 0;
};

// The source: CONNECT in, CONNACK and SUBACK out, then the births and `rounds` rounds.
void serve(int listen_fd, Traffic traffic, std::size_t rounds) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  std::uint8_t buffer[4096];
  [[maybe_unused]] ssize_t n = recv(fd, buffer, sizeof buffer, 0);  // CONNECT
  const std::uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
  auto write_all = [fd](const std::uint8_t* p, std::size_t size) {
    while (size > 0) {
      const ssize_t w = send(fd, p, size, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      size -= static_cast<std::size_t>(w);
    }
    return true;
  };
  write_all(connack, sizeof connack);
  write_all(traffic.births.data(), traffic.births.size());
  for (std::size_t r = 0; r < rounds; ++r) {
    set_round_seqs(traffic, r);
    if (!write_all(traffic.round.data(), traffic.round.size())) break;
  }
  shutdown(fd, SHUT_WR);
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
}

Result through_client(const Traffic& traffic, std::size_t rounds, bool count_only) {
  const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd, 4) != 0 ||
      getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("source");
    std::exit(1);
  }
  std::thread source(serve, listen_fd, traffic, rounds);

  observe::Settings settings;
  settings.count_only = count_only;
  observe::Observer observer(settings);
  asio::io_context io(1);
  mqtt::Options options;
  options.client_id = "bench";
  options.host = "127.0.0.1";
  options.port = ntohs(address.sin_port);
  options.maximum_packet_size = 4u << 20;
  options.read_chunk = 64 * 1024;
  auto [client, loop] = mqtt::make_client(io.get_executor(), options, 1024);
  Result result;
  const std::uint64_t expected = traffic.births_count + rounds * traffic.messages_per_round;
  asio::co_spawn(
      io,
      [&, loop = std::move(loop)]() mutable -> asio::awaitable<void> {
        const auto start = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        while (result.messages < expected) {
          auto polled = co_await loop.poll_before(Clock::now() + std::chrono::seconds(10));
          if (!polled || !*polled) break;
          if (auto* publish = std::get_if<mqtt::Publish>(&**polled)) {
            observer.observe({publish->topic, publish->payload, 0, false, utc_microseconds()});
            ++result.messages;
          }
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.cpu = thread_cpu_seconds() - cpu0;
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run();
  close(listen_fd);
  source.join();
  result.violations = observer.figures().violations(false);
  return result;
}

// The same packets framed and decoded by the client's own functions, without a socket.
Result in_memory(const Traffic& t, std::size_t messages, bool count_only) {
  observe::Settings settings;
  settings.count_only = count_only;
  observe::Observer observer(settings);
  Traffic traffic = t;
  Result result;
  mqtt::TopicAliases aliases;
  auto feed = [&](const mqtt::Bytes& bytes) {
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty() && result.messages < messages) {
      auto header = mqtt::read_fixed_header(rest, 4u << 20);
      if (!header || !*header) std::abort();
      auto packet = mqtt::decode((*header)->first_byte, rest.subspan((*header)->header_size, (*header)->body_size), aliases);
      if (!packet) std::abort();
      auto& publish = std::get<mqtt::Publish>(*packet);
      observer.observe({publish.topic, publish.payload, 0, false, utc_microseconds()});
      ++result.messages;
      rest = rest.subspan((*header)->packet_size());
    }
  };
  const double cpu0 = thread_cpu_seconds();
  feed(traffic.births);
  for (std::size_t r = 0; result.messages < messages; ++r) {
    set_round_seqs(traffic, r);
    feed(traffic.round);
  }
  result.cpu = thread_cpu_seconds() - cpu0;
  result.seconds = result.cpu;
  result.violations = observer.figures().violations(false);
  return result;
}

void print(const char* what, const Result& r) {
  std::printf("%-34s %10llu msg  %9.0f msg/s  %6.2f us CPU/msg  violations %llu\n", what,
              static_cast<unsigned long long>(r.messages), r.seconds > 0 ? static_cast<double>(r.messages) / r.seconds : 0,
              r.messages ? r.cpu * 1e6 / static_cast<double>(r.messages) : 0, static_cast<unsigned long long>(r.violations));
}

}  // namespace

int main(int argc, char** argv) {
  const bool memory = argc > 1 && std::string_view(argv[1]) == "--memory";
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  Traffic traffic = make_traffic();
  if (memory) {
    const bool count_only = argc > 3 && std::string_view(argv[3]) == "--count-only";
    const Result r = in_memory(traffic, count ? count : 200'000, count_only);
    print(count_only ? "in memory, count only" : "in memory, decoded and checked", r);
    return 0;
  }
  const std::size_t rounds = count ? count / traffic.messages_per_round : 100;
  print("client read path, decoded and checked", through_client(traffic, rounds, false));
  print("client read path, count only", through_client(traffic, rounds, true));
  return 0;
}
