/*
 * Writes a file so that the target path shows either its old content or the complete new one.
 * create makes a hidden temporary file in the target's folder, and commit writes it, syncs it and
 * renames it over the target. If commit never ran, the destructor removes the temporary file. A
 * descriptor of -1 marks a file that is committed, failed or moved from.
 */
#include "run_report/pending_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace radaz_ivozo::run_report {

namespace {

std::string system_error(int error) { return std::strerror(error); }

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(const std::filesystem::path& target) {
  if (target.empty()) return std::unexpected("an empty path");
  if (!target.has_filename()) return std::unexpected("the path names a folder");
  struct stat existing{};
  // An existing folder at the target would make the final rename fail, so it is refused up front.
  if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return std::unexpected("the path names a folder");
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // "reports/run.html" gives "reports/.run.html.XXXXXX", and mkstemp replaces the six X's.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected("cannot create a file in " + folder.string() + ": " + system_error(errno));
  // mkstemp makes the file private; a report is an ordinary file, as the umask says.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  // The mode set just above follows the umask: with umask 022 the file becomes 0644.
  return PendingFile(target, pattern, fd);
}

// The source's descriptor becomes -1, so its destructor neither closes nor deletes the file now
// owned here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

std::expected<void, std::string> PendingFile::commit(std::string_view content) {
  if (fd_ < 0) return std::unexpected("already written");
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    // errno is saved first because close and unlink may change it.
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
    return std::unexpected(what + ": " + system_error(error));
  };
  // write may write only part of the content or be interrupted, so the loop continues from where
  // it stopped.
  while (!content.empty()) {
    const ssize_t written = ::write(fd_, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temporary_.string());
    }
    content.remove_prefix(std::size_t(written));
  }
  // Syncing before the rename keeps the name from pointing at content not yet on disk.
  if (::fsync(fd_) != 0) return fail("cannot write " + temporary_.string());
  // After a successful rename the temporary name no longer exists, so only the descriptor is
  // closed.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail("cannot rename " + temporary_.string() + " to " + target_.string());
  ::close(std::exchange(fd_, -1));
  return {};
}

}  // namespace radaz_ivozo::run_report
