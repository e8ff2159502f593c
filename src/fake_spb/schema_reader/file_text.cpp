#include "fake_spb/schema_reader/file_text.hpp"

#include "lib/small_file.hpp"
#include "lib/utf8.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

// A schema file is text a person wrote or a tool generated (a million metrics take about
// 100 MiB, and a fleet of 45,000 nodes of ten devices about 500 MiB, read whole by each of
// its shards); past this size the path more likely names a device such as /dev/zero, which
// would otherwise be read until memory runs out.
constexpr std::size_t max_file_size = std::size_t{1} << 30;

}  // namespace

std::expected<std::string, Error> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path, max_file_size);
  if (!text) return std::unexpected(Error::read_file(os_error_text(text.error())));
  if (!is_valid_utf8(*text)) return std::unexpected(Error::read_file("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
