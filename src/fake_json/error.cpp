/*
 * Turns a generator error into the program's error value: the kind picks a fixed message, and a
 * parse cause, when present, becomes the nested error.
 */
#include "fake_json/error.hpp"

namespace radaz_ivozo::fake_json {

const char* Error::message() const {
  switch (kind_) {
    case Kind::InvalidTimestamp: return "Invalid timestamp";
    case Kind::InvalidTimestampInterval: return "Invalid timestamp interval";
    case Kind::EmptyStringSample: return "String samples empty";
  }
  // Reached only by a kind value outside the enum.
  return "";
}

radaz_ivozo::Error Error::to_error() const {
  if (cause_) return radaz_ivozo::Error(message(), radaz_ivozo::Error(*cause_));
  return radaz_ivozo::Error(message());
}

}  // namespace radaz_ivozo::fake_json
