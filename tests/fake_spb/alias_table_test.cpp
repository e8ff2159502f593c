/*
 * Tests AliasTable, which gives a list's metrics alias numbers drawn from a shared atomic counter
 * the first time each is met, either by index or by name, and maps aliases back to list indexes. A
 * repeated name reuses its first alias. Numbers taken from the counter elsewhere are skipped and
 * never map to an index. Copies keep the aliases given so far but go on drawing from the same
 * counter, and assign_run sets aliases to a run starting at a chosen number.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "fake_spb/alias_table.hpp"
#include "schema_builders.hpp"

namespace radaz_ivozo::test_support {
namespace {

using fake_spb::AliasTable;

TEST(AliasTable, NumbersTheListInTheOrderItIsMet) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> list;
    bool other_entity_between;  // another entity of the node takes an alias after the first metric
    std::vector<std::uint64_t> aliases;
  };
  const Case cases[] = {
      {"consecutive", {"a", "b", "c"}, false, {0, 1, 2}},
      {"a repeated name keeps its alias", {"a", "b", "a"}, false, {0, 1, 0}},
      {"another entity in between", {"a", "b", "c"}, true, {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = named(c.list);
    std::atomic<std::uint64_t> counter{0};
    AliasTable table;
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(table.of_metric(i, *list, counter), c.aliases[i]);
      // Bumping the counter here stands for another entity taking alias 1, so "b" and "c" get 2
      // and 3 in that case.
      if (i == 0 && c.other_entity_between) counter.fetch_add(1);
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(table.of_metric(i, *list, counter), c.aliases[i]) << "stable once given";
      EXPECT_EQ(table.of_name((*list)[i].name, *list, counter), c.aliases[i]);
      const auto index = table.index_of(c.aliases[i]);
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ((*list)[*index].name, (*list)[i].name);
    }
    // The counter now points one past every alias handed out, so that number has no index.
    EXPECT_EQ(table.index_of(counter.load()), std::nullopt) << "an alias past the list's";
    if (c.other_entity_between) {
      EXPECT_EQ(table.index_of(1), std::nullopt) << "the other entity's alias";
    }
  }
}

TEST(AliasTable, OtherNamesAndCopiesKeepTheirOwnNumbers) {
  const auto list = named({"a", "b"});
  std::atomic<std::uint64_t> counter{0};
  AliasTable table;
  // A name outside the list takes the next counter value, 0, before any list metric does.
  EXPECT_EQ(table.of_name("bdSeq", *list, counter), 0u);
  EXPECT_EQ(table.of_metric(0, *list, counter), 1u);

  // The copy holds bdSeq=0 and a=1. From here the copy and the original assign "b" separately, but
  // both draw from the one counter, giving 2 and 3.
  AliasTable copy = table;  // half-way through the list
  EXPECT_EQ(copy.of_metric(1, *list, counter), 2u);
  EXPECT_EQ(table.of_metric(1, *list, counter), 3u) << "the copy's numbers are its own";
  EXPECT_EQ(copy.of_name("bdSeq", *list, counter), 0u) << "a name met before the copy";
  EXPECT_EQ(table.of_name("bdSeq", *list, counter), 0u) << "kept once the list is complete";
  EXPECT_EQ(table.of_name("Node Control/Rebirth", *list, counter), 4u);
  EXPECT_EQ(table.of_name("Node Control/Rebirth", *list, counter), 4u);
  // Alias 0 was given to a name outside the list, so it maps to no list index.
  EXPECT_EQ(table.index_of(0), std::nullopt) << "not a list metric";

  // After assign_run(10, 2) the list's metrics have consecutive aliases from 10: metric 1 is 11
  // and alias 10 maps to index 0.
  table.assign_run(10, 2);
  EXPECT_EQ(table.of_metric(1, *list, counter), 11u);
  EXPECT_EQ(table.index_of(10), 0u);
}

}  // namespace
}  // namespace radaz_ivozo::test_support
