#pragma once

// Reading Sparkplug B payload bytes back into the message set of payload.hpp: commands that
// reach a node, and everything an observer of a broker sees. Field numbers and wire types
// come from fields.hpp, the table the encoders write by.
//
// The bytes come from the network, so nothing in them is trusted: every length is checked
// against what is left, nesting is bounded, and a failure says what is wrong and at which
// byte. Memory is bounded by the size of the bytes.
//
// The errors are radaz_ivozo::Error, named in full: fake_spb has an Error of its own, and a
// reader that sees it first must not take these for it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>

#include "fake_spb/pb/payload.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo::fake_spb::pb {

// A decoded payload and the nested messages its value oneofs refer to (Ref). The text and
// bytes in it borrow the decoded bytes, which must outlive it. Not copyable, since the Refs
// point into this object's own storage; decoding again into the same object reuses its
// capacity, which is what a reader of many messages wants.
class DecodedPayload {
 public:
  DecodedPayload() = default;
  DecodedPayload(const DecodedPayload&) = delete;
  DecodedPayload& operator=(const DecodedPayload&) = delete;
  DecodedPayload(DecodedPayload&&) = default;
  DecodedPayload& operator=(DecodedPayload&&) = default;

  Payload payload;

 private:
  friend class Decoder;
  void clear();

  std::deque<payload::DataSet> data_sets_;
  std::deque<payload::Template> templates_;
  std::deque<payload::PropertySet> property_sets_;
  std::deque<payload::PropertySetList> property_set_lists_;
};

// Decodes `bytes` into `into` (whatever it held is replaced). Unknown fields and known
// fields of an unexpected wire type are skipped, as protobuf readers do; a oneof or optional
// field given twice keeps the last. Errors read "invalid payload: <what> at byte <offset>";
// after one, `into` holds a partial payload.
std::expected<void, radaz_ivozo::Error> decode(std::span<const std::uint8_t> bytes, DecodedPayload& into);

// The number of metrics (top-level field 2 entries) in `bytes`, checking only the framing of
// the top-level fields: for counting at the rate a broker delivers.
std::expected<std::size_t, radaz_ivozo::Error> count_metrics(std::span<const std::uint8_t> bytes);

}  // namespace radaz_ivozo::fake_spb::pb
