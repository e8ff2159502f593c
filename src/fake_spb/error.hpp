#pragma once

#include "fake_json/error.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo::fake_spb {

// Failures of loading a schema file, and of the value generators while building payloads.
class Error {
 public:
  enum class Kind { ReadFile, ParseToml, FakeJson };

  // cause: the operating system's I/O error text.
  static Error read_file(std::string cause) {
    return Error(Kind::ReadFile, radaz_ivozo::Error(std::move(cause)));
  }
  // cause: the TOML reader's error, position and offending line included.
  static Error parse_toml(std::string cause) {
    return Error(Kind::ParseToml, radaz_ivozo::Error(std::move(cause)));
  }
  static Error fake_json(const fake_json::Error& cause) { return Error(Kind::FakeJson, cause.to_error()); }

  Kind kind() const { return kind_; }
  const char* message() const {
    switch (kind_) {
      case Kind::ReadFile: return "read schema file error";
      case Kind::ParseToml: return "parse toml error";
      case Kind::FakeJson: return "generate fake value error";
    }
    return "";
  }
  const radaz_ivozo::Error& cause() const { return cause_; }
  radaz_ivozo::Error to_error() const { return radaz_ivozo::Error(message(), cause_); }

 private:
  Error(Kind kind, radaz_ivozo::Error cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  radaz_ivozo::Error cause_;
};

}  // namespace radaz_ivozo::fake_spb
