/*
 * Prints payload messages as compact text such as metric{name:"x",is_null:false}. Each operator<<
 * creates a Fields object under the message's name and then writes that message's fields in a
 * fixed order. The object writes "name{" when it is created and "}" when it is destroyed. Absent
 * optionals, empty lists and unset oneofs are left out. A nested message goes through the generic
 * print and its own operator<<, so the output nests.
 */
#include <ostream>

#include "fake_spb/pb/payload.hpp"

namespace radaz_ivozo::fake_spb::pb {

namespace {

using namespace payload;

// Writes ",name:value" for a present field; the first field of a message has no comma.
class Fields {
 public:
  // The closing brace comes from the destructor, so the object must outlive every field call; the
  // local in each operator<< does this, closing the message when the operator returns.
  Fields(std::ostream& os, const char* message) : os_(os) { os_ << message << '{'; }
  ~Fields() { os_ << '}'; }

  template <class T>
  void opt(const char* name, const std::optional<T>& v) {
    if (v) field(name, *v);
  }
  template <class T>
  void field(const char* name, const T& v) {
    start(name);
    print(v);
  }
  template <class T>
  void list(const char* name, const std::vector<T>& items) {
    // An empty list is omitted like an absent optional, so the output shows no difference between
    // the two.
    if (items.empty()) return;
    start(name);
    os_ << '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) os_ << ',';
      print(items[i]);
    }
    os_ << ']';
  }
  template <class Variant>
  void oneof(const Variant& v, std::initializer_list<const char*> names) {
    // Alternative 0 means no member is set, so nothing is printed. names[k] labels alternative
    // k+1: index 3 prints the third name.
    if (v.index() == 0) return;
    start(names.begin()[v.index() - 1]);
    std::visit([this](const auto& x) { print(x); }, v);
  }

 private:
  void start(const char* name) {
    // Only the first field skips the comma. For example, two present fields print as {a:1,b:2}.
    if (!first_) os_ << ',';
    first_ = false;
    os_ << name << ':';
  }
  void print(std::monostate) {}
  void print(bool v) { os_ << (v ? "true" : "false"); }
  // A string is written between double quotes just as it is, e.g. content_type:"text".
  void print(std::string_view v) { os_ << '"' << v << '"'; }
  void print(BytesView v) {
    static constexpr char kHex[] = "0123456789abcdef";
    os_ << "0x";
    // Each byte becomes two lowercase hex digits, high nibble first, so the bytes {1, 255} print
    // as 0x01ff.
    for (std::uint8_t b : v.data) os_ << kHex[b >> 4] << kHex[b & 15];
  }
  template <class T>
  void print(Ref<T> r) {
    // A Ref with no message prints "{}", the same as an empty type.
    if (r.message) print(*r.message);
    else os_ << "{}";
  }
  template <class T>
  void print(const T& v) {
    // Unary plus promotes small integers, so an 8-bit value prints as a number, not a character.
    // Other non-empty types use their own operator<<, which is how nested messages print.
    if constexpr (std::is_empty_v<T>) os_ << "{}";
    else if constexpr (std::is_arithmetic_v<T>) os_ << +v;
    else os_ << v;
  }

  std::ostream& os_;
  bool first_ = true;
};

}  // namespace

namespace payload {

std::ostream& operator<<(std::ostream& os, const MetaData& m) {
  Fields f(os, "metadata");
  f.opt("is_multi_part", m.is_multi_part);
  f.opt("content_type", m.content_type);
  f.opt("size", m.size);
  f.opt("seq", m.seq);
  f.opt("file_name", m.file_name);
  f.opt("file_type", m.file_type);
  f.opt("md5", m.md5);
  f.opt("description", m.description);
  return os;
}

std::ostream& operator<<(std::ostream& os, const PropertyValue& m) {
  Fields f(os, "property_value");
  f.opt("type", m.type);
  f.opt("is_null", m.is_null);
  // This list must name the alternatives of value after index 0, in order, because oneof picks
  // each label by position.
  f.oneof(m.value, {"int_value", "long_value", "float_value", "double_value", "boolean_value",
                    "string_value", "propertyset_value", "propertysets_value", "extension_value"});
  return os;
}

std::ostream& operator<<(std::ostream& os, const PropertySet& m) {
  Fields f(os, "property_set");
  f.list("keys", m.keys);
  f.list("values", m.values);
  return os;
}

std::ostream& operator<<(std::ostream& os, const PropertySetList& m) {
  Fields f(os, "property_set_list");
  f.list("propertyset", m.propertyset);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DataSet::DataSetValue& m) {
  Fields f(os, "data_set_value");
  f.oneof(m.value, {"int_value", "long_value", "float_value", "double_value", "boolean_value",
                    "string_value", "extension_value"});
  return os;
}

std::ostream& operator<<(std::ostream& os, const DataSet::Row& m) {
  Fields f(os, "row");
  f.list("elements", m.elements);
  return os;
}

std::ostream& operator<<(std::ostream& os, const DataSet& m) {
  Fields f(os, "data_set");
  f.opt("num_of_columns", m.num_of_columns);
  f.list("columns", m.columns);
  f.list("types", m.types);
  f.list("rows", m.rows);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Template::Parameter& m) {
  Fields f(os, "parameter");
  f.opt("name", m.name);
  f.opt("type", m.type);
  f.oneof(m.value, {"int_value", "long_value", "float_value", "double_value", "boolean_value",
                    "string_value", "extension_value"});
  return os;
}

std::ostream& operator<<(std::ostream& os, const Template& m) {
  Fields f(os, "template");
  f.opt("version", m.version);
  f.list("metrics", m.metrics);
  f.list("parameters", m.parameters);
  f.opt("template_ref", m.template_ref);
  f.opt("is_definition", m.is_definition);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Metric& m) {
  Fields f(os, "metric");
  f.opt("name", m.name);
  f.opt("alias", m.alias);
  f.opt("timestamp", m.timestamp);
  f.opt("datatype", m.datatype);
  f.opt("is_historical", m.is_historical);
  f.opt("is_transient", m.is_transient);
  f.opt("is_null", m.is_null);
  f.opt("metadata", m.metadata);
  f.opt("properties", m.properties);
  f.oneof(m.value, {"int_value", "long_value", "float_value", "double_value", "boolean_value",
                    "string_value", "bytes_value", "dataset_value", "template_value",
                    "extension_value"});
  return os;
}

}  // namespace payload

// This operator sits outside namespace payload, unlike the others. Its fields print in the order
// written here.
std::ostream& operator<<(std::ostream& os, const Payload& m) {
  Fields f(os, "payload");
  f.opt("timestamp", m.timestamp);
  f.list("metrics", m.metrics);
  f.opt("seq", m.seq);
  f.opt("uuid", m.uuid);
  f.opt("body", m.body);
  return os;
}

}  // namespace radaz_ivozo::fake_spb::pb
