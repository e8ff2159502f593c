#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "lib/error.hpp"

namespace radaz_ivozo {

// The whole content of a file, read to its end (a pipe or a file still growing included), or
// the system's error number: EFBIG once it passes `max_size`, so that a path naming a device
// that never ends fails rather than exhausting memory. Blocking.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path, std::size_t max_size);

// A system error number in the words of the system, with the number: "No such file or
// directory (os error 2)".
std::string os_error_text(int code);

// The whole content of a small file given on the command line (a certificate, a key, a
// password). Fails with the path and the system's reason ("/etc/x.pem: Permission denied
// (os error 13)"); a file larger than `max_size` fails too, since the path then more likely
// names the wrong file or a device that never ends.
std::expected<std::string, Error> read_small_file(const std::filesystem::path& path,
                                                  std::size_t max_size = std::size_t{16} << 20);

}  // namespace radaz_ivozo
