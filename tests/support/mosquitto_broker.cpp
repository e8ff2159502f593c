/*
 * Runs a private mosquitto process for tests. Each start writes a configuration into the broker's
 * temporary directory, spawns the broker with its output appended to a log file there, and waits
 * until it has either exited or logged " running" since this start and accepts on its port. The
 * constructor retries with a new free port when the broker exits, and it throws when all attempts
 * fail. stop sends SIGTERM, then SIGKILL, and reaps the process; pid_ is -1 whenever nothing runs.
 */
#include "support/mosquitto_broker.hpp"

#include "support/eventually.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The parent's environment, handed on to the spawned broker.
extern char** environ;

namespace radaz_ivozo::test_support {

namespace {

constexpr const char* mosquitto_path = "/usr/sbin/mosquitto";
constexpr std::chrono::milliseconds start_timeout{5'000};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether the child has ended; reaps it if so.
bool has_exited(pid_t pid) {
  // WNOHANG keeps this call from blocking. It returns true only for the call that reaps the child,
  // so callers reset pid_ right after.
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// Binding port 0 makes the system choose a port. The socket is closed at once, so the port may be
// taken by something else before the broker binds it.
std::uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One connect attempt, closed at once; true only if the connection was accepted.
static bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

bool wait_until_accepting(std::uint16_t port, std::chrono::milliseconds timeout) {
  return eventually([&] { return accepts(port); }, timeout, std::chrono::milliseconds(20));
}

MosquittoBroker::MosquittoBroker(std::uint16_t port, std::string extra_config)
    : port_(port), fixed_port_(port != 0), extra_config_(std::move(extra_config)) {
  // The broker may drop root privileges to its own user: let it read its files.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  // A free port may be taken by someone else before the broker binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fixed port is tried once; a free port is picked anew on each of up to five attempts.
    if (!fixed_port_) port_ = free_loopback_port();
    if (try_start()) return;
    if (fixed_port_) break;
  }
  std::string log_text = log();
  throw std::runtime_error("mosquitto did not start on 127.0.0.1:" + std::to_string(port_) + "\n" + log_text);
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::start() {
  if (running()) return;
  if (!try_start())
    throw std::runtime_error("mosquitto did not restart on 127.0.0.1:" + std::to_string(port_) + "\n" + log());
}

bool MosquittoBroker::try_start() {
  std::string config_path = dir_.file("mosquitto.conf");
  {
    // Rewritten on each start so that the current port_ is in it; the scope flushes and closes the
    // file before the broker reads it.
    std::ofstream config(config_path);
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << extra_config_ << '\n';
  }
  std::string log_path = dir_.file("mosquitto.log");
  // The log is appended to across restarts; its length now marks where this start's lines begin.
  const std::size_t logged = log().size();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, and standard output is appended to the log with standard error
  // sent to the same file.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string program = mosquitto_path;
  std::string flag = "-c";
  char* argv[] = {program.data(), flag.data(), config_path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, mosquitto_path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Failing to spawn at all throws at once instead of returning false, so the constructor does not
  // retry it.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  pid_ = pid;

  // Accepting connections is not enough: another broker may hold the port (ours then fails
  // to bind and exits), and two tests would share it. Ours says it is running once its
  // listener is open; the log of earlier lives of this broker comes before `logged`.
  bool exited = false;
  const bool up = eventually(
      [&] {
        exited = has_exited(pid_);
        return exited || (log().find(" running", logged) != std::string::npos && accepts(port_));
      },
      start_timeout, std::chrono::milliseconds(10));
  // A broker that has ended, for instance after failing to bind, is already reaped. With a free
  // port, the constructor then tries another one.
  if (exited) {
    pid_ = -1;
    return false;
  }
  if (up) return true;
  // Still running but not up within start_timeout, so it is stopped before failure is reported.
  stop();
  return false;
}

void MosquittoBroker::stop(std::chrono::milliseconds grace) {
  // With nothing running it returns at once, which makes repeated calls harmless.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (eventually([&] { return has_exited(pid_); }, grace)) {
    pid_ = -1;
    return;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed process is reaped, so no zombie remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string MosquittoBroker::log() const {
  std::ifstream file(dir_.file("mosquitto.log"));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace radaz_ivozo::test_support
