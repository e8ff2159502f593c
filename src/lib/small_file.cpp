/*
 * Reads a whole file with POSIX calls into a string, capped at a size limit, and turns a failing
 * errno into a message that names the path. Fd closes the descriptor on every return, and
 * read_small_file wraps read_whole_file with os_error_text.
 */
#include "lib/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace radaz_ivozo {

namespace {

// Owns one descriptor and closes it when the scope ends. A negative value, as a failed open
// returns, is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t max_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string text;
  struct stat st {};
  // Only a regular file's size is checked up front and reserved. A failed fstat or a pipe falls
  // through to the loop, which still enforces max_size.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_size) return std::unexpected(EFBIG);
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Read to the end rather than trusting the size: the file may be a pipe or still growing.
  // A directory opens fine and fails here with EISDIR.
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // The limit counts every byte read so far. With max_size 100 and 90 bytes held, a 20-byte
    // chunk fails with EFBIG before it is appended.
    if (text.size() + static_cast<std::size_t>(n) > max_size) return std::unexpected(EFBIG);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<std::string, Error> read_small_file(const std::filesystem::path& path, std::size_t max_size) {
  auto text = read_whole_file(path, max_size);
  if (!text) return std::unexpected(Error(path.string() + ": " + os_error_text(text.error())));
  return std::move(*text);
}

}  // namespace radaz_ivozo
