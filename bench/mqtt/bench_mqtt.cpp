// Throughput of the MQTT client: report-task-like publishers push QoS 0 messages through
// Client::publish, a connection-task-like loop polls the client (poll_before), and a sink on
// 127.0.0.1 (threads of its own) reads and counts the PUBLISH packets.
//
// Printed per scenario: messages per second, send system calls per message (counted by
// wrapping send/sendmsg at link time), sink reads per message, and the CPU time of the
// client's thread per message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mqtt/client.hpp"

namespace {

// Counted by the wrapped send and sendmsg below, from any thread; run reads it before and after a
// scenario and uses only the difference.
std::atomic<std::uint64_t> send_calls{0};

}  // namespace

extern "C" {
ssize_t __real_send(int fd, const void* buffer, size_t size, int flags);
ssize_t __real_sendmsg(int fd, const struct msghdr* message, int flags);
// Under the linker's symbol wrapping, calls to send reach this function and __real_send reaches
// the library's own send; a relaxed increment suffices because only the running total matters.
ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags) {
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_send(fd, buffer, size, flags);
}
ssize_t __wrap_sendmsg(int fd, const struct msghdr* message, int flags) {
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_sendmsg(fd, message, flags);
}
}

namespace {

using namespace radaz_ivozo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections, answers each CONNECT with a CONNACK, then reads and counts PUBLISH
// packets. One thread per connection; blocking sockets.
class Sink {
 public:
  // Binds to port 0 on the loopback address, so the kernel picks a free port, which getsockname
  // reads back into port_ before the acceptor thread starts. Any failure exits the process.
  Sink() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 512) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listening socket makes the blocked accept fail, which ends accept_loop; the joins
  // then wait for every reader, each of which ends when its recv returns zero or an error, as when
  // its client closes, so clients must be gone first.
  ~Sink() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    for (auto& t : readers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t messages() const { return messages_.load(); }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  // readers_ is only touched by this thread until the destructor joins it, so the vector needs no
  // lock.
  void accept_loop() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      readers_.emplace_back([this, fd] { read_loop(fd); });
    }
  }
  // Frames MQTT packets without parsing bodies: it collects the fixed header byte by byte, decodes
  // the remaining length, then skips that many body bytes, with all state surviving across recv
  // calls so a packet may be split anywhere.
  void read_loop(int fd) {
    std::vector<std::uint8_t> buffer(1 << 20);
    // Framing state carried across reads.
    std::size_t skip = 0;        // body bytes of the current packet still to skip
    // Room for the packet type byte plus the at most four bytes of a remaining length.
    std::uint8_t header[5];
    std::size_t header_size = 0;
    bool connected = false;
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      reads_.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t publishes = 0;
      for (ssize_t i = 0; i < n;) {
        if (skip > 0) {
          std::size_t take = std::min<std::size_t>(skip, static_cast<std::size_t>(n - i));
          skip -= take;
          i += static_cast<ssize_t>(take);
          continue;
        }
        header[header_size++] = buffer[static_cast<std::size_t>(i++)];
        // Keeps collecting until there is a type byte and a length byte whose continuation bit
        // 0x80 is clear.
        if (header_size < 2 || (header[header_size - 1] & 0x80) != 0) continue;
        std::size_t length = 0;
        // The length's seven-bit groups come least significant first, so they are folded from the
        // last down; for bytes 0xC8 0x01, k = 2 gives 1 and k = 1 gives 1 << 7 | 0x48 = 200.
        for (std::size_t k = header_size - 1; k >= 1; --k) length = length << 7 | (header[k] & 0x7F);
        // Packet type 3 is PUBLISH; counted per read and added to messages_ once, after the buffer
        // is walked, to keep atomic updates few.
        if ((header[0] >> 4) == 3) ++publishes;
        // Packet type 1 is CONNECT; only the first on a connection gets the fixed reply.
        if ((header[0] >> 4) == 1 && !connected) {
          static const std::uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
          if (write(fd, connack, sizeof connack) != sizeof connack) return;
          connected = true;
        }
        skip = length;
        header_size = 0;
      }
      if (publishes) messages_.fetch_add(publishes, std::memory_order_relaxed);
    }
    close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::uint64_t> reads_{0};
};

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps polling the connection's event loop with no deadline and ends when a poll yields an empty
// event.
asio::awaitable<void> drive(mqtt::EventLoop& loop) {
  for (;;) {
    auto event = co_await loop.poll_before(std::chrono::steady_clock::time_point::max());
    if (!*event) co_return;
  }
}

// One report-task-like publisher: `count` messages, back to back (rate 0) or paced.
asio::awaitable<void> publish(mqtt::Client client, std::string topic, std::size_t payload_size, std::uint64_t count,
                              double rate) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (rate > 0) {
      // Deadlines come from start, not from the previous wake-up, so late wake-ups do not add up:
      // at 20,000 per second message 3 is due 150 microseconds after start.
      timer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(i) / rate)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A fresh payload per message, as a report task encodes one, and the topic's own copy:
    // a queued publish takes both.
    mqtt::Bytes payload(payload_size, static_cast<std::uint8_t>(i));
    std::string message_topic = topic;
    // Held until there is room, as the engine holds a payload.
    for (;;) {
      // A publish that is not queued is retried with the same payload after room() completes; an
      // error from either ends this publisher, and its missing messages then show as INCOMPLETE.
      auto queued = client.publish(message_topic, payload, mqtt::QoS::AtMostOnce, false);
      if (!queued) {
        std::fprintf(stderr, "publish failed: %s\n", queued.error().message().c_str());
        co_return;
      }
      if (*queued == mqtt::Queued::Yes) break;
      if (auto room = co_await client.room(); !room) {
        std::fprintf(stderr, "publish failed: %s\n", room.error().message().c_str());
        co_return;
      }
    }
  }
}

struct Scenario {
  const char* name;
  int connections;
  int publishers_per_connection;
  std::uint64_t messages_per_publisher;
  double rate_per_publisher;  // 0: as fast as the queue takes them (backlog)
};

void run(const Scenario& s) {
  constexpr std::size_t payload_size = 200;  // a small DDATA payload
  Sink sink;
  asio::io_context io(1);
  std::vector<std::pair<mqtt::Client, mqtt::EventLoop>> clients;
  // Reserved up front because drive holds a reference to each EventLoop in the vector, which a
  // reallocation would leave dangling.
  clients.reserve(static_cast<std::size_t>(s.connections));
  for (int c = 0; c < s.connections; ++c) {
    // One strand per connection, all run by the single thread of io, so a connection's publishers
    // and its polling loop never run at once.
    auto strand = asio::make_strand(io);
    mqtt::Options options;
    options.client_id = "bench-" + std::to_string(c);
    options.host = "127.0.0.1";
    options.port = sink.port();
    options.keep_alive = 60s;
    clients.push_back(mqtt::make_client(strand, options, 100));
    asio::co_spawn(strand, drive(clients.back().second), [](std::exception_ptr) {});
    for (int p = 0; p < s.publishers_per_connection; ++p) {
      std::string topic = "spBv1.0/bench/DDATA/node" + std::to_string(c) + "/device" + std::to_string(p);
      asio::co_spawn(strand, publish(clients.back().first, topic, payload_size, s.messages_per_publisher,
                                     s.rate_per_publisher),
                     [](std::exception_ptr) {});
    }
  }
  // For example 100 connections × 10 publishers × 220 messages gives 220,000.
  const std::uint64_t total =
      static_cast<std::uint64_t>(s.connections) * s.publishers_per_connection * s.messages_per_publisher;

  std::uint64_t sends_before = send_calls.load();
  clockid_t client_clock{};
  std::atomic<bool> clock_ready{false};
  auto start = Clock::now();
  // The worker runs io and reports its own CPU clock; the main thread spins until clock_ready so
  // it reads the clock only once it is set.
  std::thread worker([&] {
    pthread_getcpuclockid(pthread_self(), &client_clock);
    clock_ready = true;
    io.run();
  });
  while (!clock_ready) std::this_thread::yield();
  double cpu_start = thread_cpu_seconds(client_clock);
  // The sink's count is then polled every millisecond until all messages arrive or 120 seconds
  // pass, which the report marks as INCOMPLETE.
  auto deadline = start + 120s;
  while (sink.messages() < total && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(client_clock) - cpu_start;
  std::uint64_t received = sink.messages();
  std::uint64_t sends = send_calls.load() - sends_before - static_cast<std::uint64_t>(s.connections);  // minus CONNECTs
  // io is stopped and its thread joined before clients are destroyed, so nothing else uses them;
  // the sink, declared first, is destroyed after them and its destructor waits for its readers.
  io.stop();
  worker.join();
  clients.clear();  // closes the connections; the sink's readers end

  std::printf("%-52s %9llu msgs %10.0f msg/s  %6.3f sends/msg  %6.3f sink reads/msg  %6.2f us CPU/msg%s\n", s.name,
              static_cast<unsigned long long>(received), static_cast<double>(received) / elapsed,
              static_cast<double>(sends) / static_cast<double>(received),
              static_cast<double>(sink.reads()) / static_cast<double>(received), 1e6 * cpu / static_cast<double>(received),
              received < total ? "  (INCOMPLETE)" : "");
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("bench_mqtt: QoS 0 PUBLISH, 200-byte payload, client on one thread, sink on 127.0.0.1\n");
  // The paced scenarios each last about two seconds at their rates: 40,000 at 20,000 per second,
  // 2,000 at 1,000, and 220 at 110.
  const Scenario scenarios[] = {
      {"1 connection, 1 publisher, backlog", 1, 1, 400'000, 0},
      {"1 connection, 10 publishers, backlog", 1, 10, 40'000, 0},
      {"1 connection, 1 publisher x 20,000/s (no backlog)", 1, 1, 40'000, 20'000},
      {"1 connection, 20 publishers x 1,000/s (no backlog)", 1, 20, 2'000, 1'000},
      {"100 connections, 1 publisher each, backlog", 100, 1, 10'000, 0},
      {"100 connections, 10 publishers x 110/s each", 100, 10, 220, 110},
  };
  for (const Scenario& s : scenarios) run(s);
  return 0;
}
