#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace radaz_ivozo {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace radaz_ivozo
