#pragma once

// Schema records built directly in C++, without the loader.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_spb/schema.hpp"

namespace radaz_ivozo::test_support {

namespace fj = radaz_ivozo::fake_json;
using radaz_ivozo::fake_spb::MetricList;
using radaz_ivozo::fake_spb::MetricSchema;
using radaz_ivozo::fake_spb::OptionSchema;
using radaz_ivozo::fake_spb::ValueSchema;

// Payload timestamps start, step, start + step, ... (a bare count, no unit).
inline std::shared_ptr<const fj::TimestampSchema> timestamps(std::int64_t start, std::int64_t step) {
  return std::make_shared<const fj::TimestampSchema>(
      fj::TimestampValue(start), fj::TimestampInterval{fj::TimestampInterval::Unit::None, step});
}

// A timestamp generator whose every call fails: an integer start with a unit.
inline std::shared_ptr<const fj::TimestampSchema> failing_timestamps() {
  return std::make_shared<const fj::TimestampSchema>(
      fj::TimestampValue(std::int64_t{0}),
      fj::TimestampInterval{fj::TimestampInterval::Unit::Seconds, 1});
}

template <class T>
ValueSchema fixed(T v) {
  return ValueSchema{fj::NumberSchema<T>{typename fj::NumberSchema<T>::Fixed{v}}};
}

inline ValueSchema fixed_bool(bool v) { return ValueSchema{fj::BoolSchema{v}}; }

inline fj::StringSchema fixed_text(std::string v) {
  return fj::StringSchema{fj::StringSchema::Fixed{std::move(v)}};
}

inline ValueSchema text(std::string v) { return ValueSchema{fixed_text(std::move(v))}; }

// A string description that fails at every draw.
inline ValueSchema empty_samples() { return ValueSchema{fj::StringSchema{fj::StringSchema::Samples{}}}; }

inline ValueSchema option(ValueSchema inner) {
  return ValueSchema{OptionSchema{std::make_unique<ValueSchema>(std::move(inner))}};
}

inline MetricSchema metric(std::string name, ValueSchema value) {
  MetricSchema m;
  m.name = std::move(name);
  m.value = std::move(value);
  return m;
}

// Metrics named as given, each a fixed boolean.
inline std::shared_ptr<const MetricList> named(std::initializer_list<const char*> names) {
  MetricList list;
  for (const char* name : names) list.push_back(metric(name, fixed_bool(true)));
  return std::make_shared<const MetricList>(std::move(list));
}

inline std::shared_ptr<const MetricList> list_of(std::vector<MetricSchema>&& metrics) {
  MetricList list;
  for (MetricSchema& m : metrics) list.push_back(std::move(m));
  return std::make_shared<const MetricList>(std::move(list));
}

// Same group, timestamps and entries (ids and metric lists compared by value).
inline bool same_schema(const fake_spb::Schema& a, const fake_spb::Schema& b) {
  if (a.group_id != b.group_id || !a.timestamp || !b.timestamp || !(*a.timestamp == *b.timestamp)) return false;
  if (a.node_devices.size() != b.node_devices.size()) return false;
  for (std::size_t i = 0; i < a.node_devices.size(); ++i) {
    const fake_spb::NodeDeviceSchema& x = a.node_devices[i];
    const fake_spb::NodeDeviceSchema& y = b.node_devices[i];
    if (x.node != y.node || x.device != y.device || !x.metrics || !y.metrics || !(*x.metrics == *y.metrics)) return false;
  }
  return true;
}

}  // namespace radaz_ivozo::test_support
