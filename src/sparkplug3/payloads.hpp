#pragma once

// Sparkplug 3.0 payloads that carry no schema metrics, the counters they number, and the clock
// they are stamped with. Births and DATA come from the entities' fakers (birth_payload_at,
// data_payload_at).

#include <cstdint>

#include "fake_spb/faker.hpp"
#include "fake_spb/pb/payload.hpp"

namespace radaz_ivozo::sparkplug3 {

// The system clock in UTC milliseconds: payload and metric timestamps of this mode.
std::uint64_t utc_now_ms();

// bdSeq: one value per CONNECT, 0 for the first, then the previous + 1, 255 followed by 0.
// The will of a CONNECT and every NBIRTH of that connection carry the same value.
class BirthDeathSequence {
 public:
  // The value of a new CONNECT.
  std::uint8_t next_connect() {
    current_ = next_++;
    return current_;
  }
  // The value of the latest CONNECT.
  std::uint8_t current() const { return current_; }

 private:
  std::uint8_t next_ = 0;
  std::uint8_t current_ = 0;
};

// seq: one counter for an edge node and all its devices. NBIRTH takes 0; every DBIRTH, DATA
// and DDEATH after it takes the previous + 1, 255 followed by 0. NDEATH takes none.
class MessageSequence {
 public:
  std::uint8_t birth() {
    next_ = 1;
    return 0;
  }
  std::uint8_t next() { return next_++; }
  // The seq the next message takes, and a move of it by n (255: back by one).
  std::uint8_t peek() const { return next_; }
  void skip(std::uint8_t n) { next_ = static_cast<std::uint8_t>(next_ + n); }

 private:
  std::uint8_t next_ = 0;
};

// NDEATH: the timestamp and one metric, bdSeq (Int64, name only, the timestamp); no seq.
fake_spb::pb::Bytes node_death(std::uint64_t timestamp, std::uint64_t bdseq);
// DDEATH: timestamp and seq, no metrics.
fake_spb::pb::Bytes device_death(std::uint64_t timestamp, std::uint8_t seq);
// DATA with one metric, by alias: the value a command wrote.
fake_spb::pb::Bytes written_data(std::uint64_t timestamp, std::uint8_t seq, std::uint64_t alias,
                                 const fake_spb::WrittenValue& value);

}  // namespace radaz_ivozo::sparkplug3
