#pragma once

// A value of the document as the rules of the format read it: a node of toml++'s tree, or a
// value of the quick reading's (quick_tree.hpp). The rules are written once, against this.

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "fake_spb/schema_reader/place_notes.hpp"
#include "fake_spb/schema_reader/quick_tree.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

struct Member;

class Node {
 public:
  Node(const toml::node& n) : toml_(&n) {}
  Node(const QuickTree& tree, const QuickValue& v) : tree_(&tree), quick_(&v) {}

  toml::node_type type() const { return toml_ != nullptr ? toml_->type() : quick_->type; }
  bool is_table() const { return type() == toml::node_type::table; }
  bool is_array() const { return type() == toml::node_type::array; }

  // toml++'s position. A quick value has its offset as the column of line 0: faults found
  // there are never shown (toml++ reads the text again), but the order of places holds.
  toml::source_position where() const {
    if (toml_ != nullptr) return toml_->source().begin;
    return {0, quick_->offset};
  }
  // Where the value starts in the whole text; `lines` locates toml++'s positions.
  Offset offset(const LineIndex* lines) const {
    if (toml_ != nullptr) return lines != nullptr ? lines->offset_of(toml_->source().begin) : nowhere;
    return quick_->offset;
  }

  // Tables: members; arrays: elements.
  std::size_t size() const {
    if (toml_ == nullptr) return quick_->count;
    if (const auto* table = toml_->as_table()) return table->size();
    if (const auto* array = toml_->as_array()) return array->size();
    return 0;
  }
  // An element of an array.
  Node at(std::size_t i) const {
    if (toml_ != nullptr) return Node(*toml_->as_array()->get(i));
    return Node(*tree_, tree_->members[quick_->first + i].value);
  }
  // A member of a table by key.
  std::optional<Member> find(std::string_view key) const;
  // visit(const Member&) for every member of a table, in the table's own order.
  template <class Visit>
  void each_member(Visit&& visit) const;

  std::string_view string() const {
    if (toml_ != nullptr) return toml_->as_string()->get();
    return std::string_view(quick_->chars, quick_->count);
  }
  std::int64_t integer() const { return toml_ != nullptr ? toml_->as_integer()->get() : quick_->integer; }
  double floating() const { return toml_ != nullptr ? toml_->as_floating_point()->get() : quick_->floating; }
  bool boolean() const { return toml_ != nullptr ? toml_->as_boolean()->get() : quick_->boolean; }
  toml::date date() const { return toml_->as_date()->get(); }
  toml::time time() const { return toml_->as_time()->get(); }
  toml::date_time date_time() const {
    if (toml_ != nullptr) return toml_->as_date_time()->get();
    const QuickDateTime& q = quick_->date_time;
    toml::date_time dt{toml::date{q.year, q.month, q.day}, toml::time{q.hour, q.minute, q.second, 0}};
    if (q.has_offset) {
      toml::time_offset offset{};
      offset.minutes = q.offset_minutes;
      dt.offset = offset;
    }
    return dt;
  }

 private:
  const toml::node* toml_ = nullptr;
  const QuickTree* tree_ = nullptr;
  const QuickValue* quick_ = nullptr;
};

struct Member {
  std::string_view key;
  toml::source_position key_where;
  Node value;
};

inline std::optional<Member> Node::find(std::string_view key) const {
  if (toml_ != nullptr) {
    const toml::table& table = *toml_->as_table();
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return Member{it->first.str(), it->first.source().begin, Node(it->second)};
  }
  for (std::uint32_t i = 0; i < quick_->count; ++i) {
    const QuickMember& m = tree_->members[quick_->first + i];
    if (std::string_view(m.key, m.key_length) == key) {
      return Member{key, {0, m.key_offset}, Node(*tree_, m.value)};
    }
  }
  return std::nullopt;
}

template <class Visit>
void Node::each_member(Visit&& visit) const {
  if (toml_ != nullptr) {
    for (auto&& [k, v] : *toml_->as_table()) visit(Member{k.str(), k.source().begin, Node(v)});
    return;
  }
  for (std::uint32_t i = 0; i < quick_->count; ++i) {
    const QuickMember& m = tree_->members[quick_->first + i];
    visit(Member{std::string_view(m.key, m.key_length), {0, m.key_offset}, Node(*tree_, m.value)});
  }
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
