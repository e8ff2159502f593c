#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "fake_spb/error.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

// The whole file as UTF-8 text, or ReadFile with the system's message ("No such file or
// directory (os error 2)") or "stream did not contain valid UTF-8". Blocking.
std::expected<std::string, Error> read_utf8_file(const std::filesystem::path& path);

}  // namespace radaz_ivozo::fake_spb::schema_reader
