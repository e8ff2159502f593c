#pragma once

// Reading the body of a packet from the server field by field, for decode.cpp: the field
// types of MQTT's packet layouts and the errors they fail with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/varint.hpp"
#include "mqtt/packets.hpp"

namespace radaz_ivozo::mqtt {

// MQTT's variable byte integers are protobuf's varints cut at four bytes.
inline VarintRead read_mqtt_varint(std::span<const std::uint8_t> data) { return read_varint(data, 4); }

// The standard allows only the shortest encoding: a last byte of zero after others would
// add nothing to the value.
inline bool shortest(const VarintRead& read) { return read.length == 1 || (read.value >> (7 * (read.length - 1))) != 0; }

// A packet's body, read field by field. The reader keeps the first failure and answers zeros
// after it, so that decoders read like the packet layout and check once at the end.
class BodyReader {
 public:
  BodyReader(std::span<const std::uint8_t> data, const char* packet) : data_(data), packet_(packet) {}

  bool ok() const { return !error_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  const Error& error() const { return *error_; }

  void fail(std::string message) {
    if (!error_) error_.emplace(std::move(message));
  }
  void malformed(const std::string& why) { fail("malformed packet: " + why); }
  void protocol(const std::string& why) { fail("protocol error: " + why); }

  bool need(std::size_t n, const char* field) {
    if (!ok()) return false;
    if (remaining() < n) {
      malformed(std::string(packet_) + " ends inside its " + field);
      return false;
    }
    return true;
  }

  std::uint8_t u8(const char* field) {
    if (!need(1, field)) return 0;
    return data_[pos_++];
  }
  std::uint16_t u16(const char* field) {
    if (!need(2, field)) return 0;
    std::uint16_t value = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  std::uint32_t u32(const char* field) {
    if (!need(4, field)) return 0;
    std::uint32_t value = std::uint32_t{data_[pos_]} << 24 | std::uint32_t{data_[pos_ + 1]} << 16 |
                          std::uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3];
    pos_ += 4;
    return value;
  }
  std::uint32_t varint(const char* field) {
    if (!ok()) return 0;
    const VarintRead read = read_mqtt_varint(data_.subspan(pos_));
    switch (read.status) {
      case VarintRead::Status::Incomplete: malformed(std::string(packet_) + " ends inside its " + field); return 0;
      case VarintRead::Status::TooLong: malformed(std::string(field) + " longer than four bytes"); return 0;
      case VarintRead::Status::Ok: break;
    }
    pos_ += read.length;
    if (!shortest(read)) malformed(std::string(field) + " not in its shortest encoding");
    return static_cast<std::uint32_t>(read.value);
  }
  // A length-prefixed field; its bytes as they are.
  std::string_view field(const char* field) {
    std::uint16_t size = u16(field);
    if (!need(size, field)) return {};
    std::string_view text(reinterpret_cast<const char*>(data_.data() + pos_), size);
    pos_ += size;
    return text;
  }
  // A length-prefixed UTF-8 string, checked as the standard requires.
  std::string_view utf8(const char* name) {
    std::string_view text = field(name);
    if (ok() && !is_utf8_without_nul(text)) malformed(std::string(name) + " is not valid UTF-8");
    return text;
  }
  std::span<const std::uint8_t> rest() {
    auto bytes = data_.subspan(pos_);
    pos_ = data_.size();
    return bytes;
  }
  BodyReader sub(std::size_t size) {
    BodyReader inner(data_.subspan(pos_, size), packet_);
    pos_ += size;
    return inner;
  }
  void expect_end() {
    if (ok() && remaining() != 0) malformed(std::string("extra bytes at the end of ") + packet_);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  const char* packet_;
  std::optional<Error> error_;
};

}  // namespace radaz_ivozo::mqtt
