#pragma once

// A folder of its own under the system's temporary directory for one test's files, removed
// with everything in it when the handle goes away.

#include <string>
#include <string_view>

namespace radaz_ivozo::test_support {

class TempDir {
 public:
  // The folder's name starts with `prefix`; a folder that cannot be made throws
  // std::runtime_error (a broken test set-up, not a test result).
  explicit TempDir(std::string_view prefix = "redodod-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string file(std::string_view name) const;
  // Writes `text` to `name` in the folder and returns its path.
  std::string write(std::string_view name, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace radaz_ivozo::test_support
