#pragma once

// A file that appears whole or not at all: opened at the start of a run, so that a path that
// cannot be written fails before anything happens, and put in place at the end. Until then
// the content goes to a hidden file beside the target, renamed over it once complete: a
// reader never sees half a report, and a run killed on the way leaves the old file alone.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace radaz_ivozo::run_report {

class PendingFile {
 public:
  // Fails with a message (no trailing period) when the target cannot become a file here:
  // its folder is missing or not writable, or the path names a folder.
  static std::expected<PendingFile, std::string> create(const std::filesystem::path& target);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();  // drops the hidden file unless committed

  const std::filesystem::path& target() const { return target_; }
  // Writes `content` and renames it over the target; once only.
  std::expected<void, std::string> commit(std::string_view content);

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
};

}  // namespace radaz_ivozo::run_report
