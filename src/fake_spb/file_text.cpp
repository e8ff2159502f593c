#include "fake_spb/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace radaz_ivozo::fake_spb {

namespace {

// A schema file is text a person wrote or a tool generated (a million metrics take about
// 100 MiB); past this size the path more likely names a device such as /dev/zero, which
// would otherwise be read until memory runs out.
constexpr std::size_t max_file_size = std::size_t{256} << 20;

Error os_error(int code) {
  return Error::read_file(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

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

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::expected<std::string, Error> read_utf8_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_file_size) return std::unexpected(os_error(EFBIG));
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Read to the end rather than trusting the size: the file may be a pipe or still growing.
  // A directory opens fine and fails here with EISDIR.
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_file_size) return std::unexpected(os_error(EFBIG));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_utf8(text)) return std::unexpected(Error::read_file("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace radaz_ivozo::fake_spb
