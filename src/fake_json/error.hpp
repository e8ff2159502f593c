#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"

namespace radaz_ivozo::fake_json {

// The generators' own error type. Unlike the rest of the program's messages, these begin
// with a capital letter.
class Error {
 public:
  enum class Kind { InvalidTimestamp, InvalidTimestampInterval, EmptyStringSample };

  static Error invalid_timestamp() { return Error(Kind::InvalidTimestamp); }
  // cause: the integer-parse failure ("invalid digit found in string", ...).
  static Error invalid_timestamp_interval(std::string cause) {
    return Error(Kind::InvalidTimestampInterval, std::move(cause));
  }
  static Error empty_string_sample() { return Error(Kind::EmptyStringSample); }

  Kind kind() const { return kind_; }
  const char* message() const;
  const std::optional<std::string>& cause() const { return cause_; }
  // The error value with its cause, as reported to the user.
  radaz_ivozo::Error to_error() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind, std::optional<std::string> cause = std::nullopt)
      : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<std::string> cause_;
};

}  // namespace radaz_ivozo::fake_json
