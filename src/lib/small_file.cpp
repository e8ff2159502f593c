#include "lib/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace radaz_ivozo {

namespace {

Error os_error(const std::filesystem::path& path, int code) {
  return Error(path.string() + ": " + std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

}  // namespace

std::expected<std::string, Error> read_small_file(const std::filesystem::path& path, std::size_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  std::string text;
  char buffer[16 * 1024];
  int error = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;  // a directory opens and fails here with EISDIR
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_size) {
      error = EFBIG;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) return std::unexpected(os_error(path, error));
  return text;
}

}  // namespace radaz_ivozo
