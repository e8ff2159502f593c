/*
 * Checks the Sparkplug topic helpers: TopicComponents::parse over good and bad topics, the id
 * checks check_id_level and id_level, the builders of state, command and filter topics, Unicode
 * white-space trimming, and message_type parsing. The table-driven tests run each case under
 * SCOPED_TRACE so that a failure names its input. The last test checks TopicView::split against a
 * plain reference reading over twenty thousand random topics built from a fixed seed. Together the
 * cases show that parse is lenient about shape (extra levels, device types without an id), while
 * split is strict.
 */
#include "fake_spb/topic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace radaz_ivozo::fake_spb::topic {
namespace {

using message_type::MessageType;

// Builds the expected value with its fields in the order namespace, group, type, node, device; the
// namespace comes last among the parameters so that most cases can take the default "spBv1.0" and
// no device.
TopicComponents components(std::string group, MessageType type, std::string node,
                           std::optional<std::string> device = std::nullopt, std::string ns = "spBv1.0") {
  return TopicComponents{std::move(ns), std::move(group), type, std::move(node), std::move(device)};
}

// One topic and the components that parse must return for it.
struct ParseCase {
  std::string topic;
  TopicComponents expected;
};

TEST(TopicComponents, ParsesValidTopics) {
  const ParseCase cases[] = {
      {"spBv1.0/G1/NCMD/E1", components("G1", MessageType::NCMD, "E1")},
      {"spBv1.0/G1/DDATA/E1/D1", components("G1", MessageType::DDATA, "E1", "D1")},
      // Segments after the fifth are never looked at.
      {"spBv1.0/G1/DDATA/E1/D1/X", components("G1", MessageType::DDATA, "E1", "D1")},
      {"spBv1.0/G1/DDATA/E1/D1//+/#", components("G1", MessageType::DDATA, "E1", "D1")},
      {"spBv1.0/G1/NCMD/E1/", components("G1", MessageType::NCMD, "E1")},
      {"spBv1.0/G1/NCMD/E1/ \t ", components("G1", MessageType::NCMD, "E1")},
      {" spBv1.0 / G1 / NCMD / E1 ", components("G1", MessageType::NCMD, "E1")},
      {"spAv1.0/G1/NCMD/E1", components("G1", MessageType::NCMD, "E1", std::nullopt, "spAv1.0")},
      // Shape only: a device type without device id and a node type with one both parse.
      {"spBv1.0/G1/DCMD/E1", components("G1", MessageType::DCMD, "E1")},
      {"spBv1.0/G1/NBIRTH/E1/D1", components("G1", MessageType::NBIRTH, "E1", "D1")},
      // White space inside a segment stays.
      {"spBv1.0/my group/STATE/node 1/dev\u00A01",
       components("my group", MessageType::STATE, "node 1", "dev\u00A01")},
      // Every text of the nine types.
      {"a/b/NBIRTH/c", components("b", MessageType::NBIRTH, "c", std::nullopt, "a")},
      {"a/b/NDEATH/c", components("b", MessageType::NDEATH, "c", std::nullopt, "a")},
      {"a/b/DBIRTH/c", components("b", MessageType::DBIRTH, "c", std::nullopt, "a")},
      {"a/b/DDEATH/c", components("b", MessageType::DDEATH, "c", std::nullopt, "a")},
      {"a/b/NDATA/c", components("b", MessageType::NDATA, "c", std::nullopt, "a")},
      {"a/b/DDATA/c", components("b", MessageType::DDATA, "c", std::nullopt, "a")},
      {"a/b/NCMD/c", components("b", MessageType::NCMD, "c", std::nullopt, "a")},
      {"a/b/DCMD/c", components("b", MessageType::DCMD, "c", std::nullopt, "a")},
      {"a/b/STATE/c", components("b", MessageType::STATE, "c", std::nullopt, "a")},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.topic);
    std::expected<TopicComponents, radaz_ivozo::Error> parsed = TopicComponents::parse(c.topic);
    // ASSERT stops the test at the first topic that fails to parse and prints the parser's
    // message, so the comparison below never reads an empty expected.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// A topic or id and the exact error text it must produce.
struct ErrorCase {
  std::string topic;
  std::string message;
};

TEST(TopicComponents, ReportsTheFirstFailingCheck) {
  const ErrorCase cases[] = {
      {"", "topic namespace not found"},
      {"/G1/NCMD/E1", "topic namespace not found"},
      {" \u3000/G1/NCMD/E1", "topic namespace not found"},
      {"spBv1.0", "topic group_id not found"},
      {"spBv1.0//NCMD/E1", "topic group_id not found"},
      {"spBv1.0/G1", "topic message type not found"},
      {"spBv1.0/G1/", "topic message type not found"},
      {"spBv1.0/G1/NCMD", "topic edge_node_id not found"},
      {"spBv1.0/G1/NCMD/", "topic edge_node_id not found"},
      {"spBv1.0/G1/NCMD/\u2028", "topic edge_node_id not found"},
      {"spBv1.0/G1/ncmd/E1", "unsupported message type: ncmd"},
      // The type is converted before the missing edge node id is noticed.
      {"spBv1.0/G1/BOGUS", "unsupported message type: BOGUS"},
      // The message names the trimmed segment.
      {"spBv1.0/G1/ NCMDX /E1", "unsupported message type: NCMDX"},
      // A host application's state topic: STATE is taken as the group id.
      {"spBv1.0/STATE/H1", "unsupported message type: H1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.topic);
    std::expected<TopicComponents, radaz_ivozo::Error> parsed = TopicComponents::parse(c.topic);
    // On an unexpected success the parsed components are streamed into the failure message.
    ASSERT_FALSE(parsed.has_value()) << *parsed;
    EXPECT_EQ(parsed.error(), radaz_ivozo::Error(c.message));
  }
}

TEST(CheckIdLevel, RefusesWildcardsAndNulOnlyAndNamesTheId) {
  using namespace std::string_literals;
  // All of these pass: empty ids, slashes, spaces, non-ASCII text and a leading '$' are left to
  // other checks.
  for (std::string id : {""s, "a/b"s, " "s, "node 1"s, "caf\u00e9"s, "$SYS"s}) {
    EXPECT_TRUE(check_id_level("node id", id).has_value()) << id;
  }
  // The message quotes the id, writes NUL as \0, and names the first refused character scanning
  // left to right: in "x#+" that is '#' at index 1.
  const ErrorCase refused[] = {
      {"a+b", "node id \"a+b\" contains '+', which MQTT topic names cannot carry"},
      {"#", "node id \"#\" contains '#', which MQTT topic names cannot carry"},
      {"x#+", "node id \"x#+\" contains '#', which MQTT topic names cannot carry"},  // the first one is named
      {"a\0b"s, "node id \"a\\0b\" contains NUL, which MQTT topic names cannot carry"},
  };
  for (const ErrorCase& c : refused) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(check_id_level("node id", c.topic), std::unexpected(radaz_ivozo::Error(c.message)));
  }
}

// The two verdicts the readers of ids apply: a topic name can carry it (the default mode's
// loader), and it is one non-empty level (the 3.0 checks, --primary-host, the observer's groups).
TEST(IdLevel, TellsATopicNameLevelFromASparkplugId) {
  using namespace std::string_literals;
  // fits_topic_name is false for '+', '#' or NUL; is_one_level also needs the id to be non-empty
  // and free of '/', so "a/b" and "/" fit a topic name yet are not one level.
  struct Case {
    std::string id;
    bool fits_topic_name;
    bool is_one_level;
  };
  const Case cases[] = {
      {"node-1", true, true},     {"caf\u00e9 1"s, true, true}, {"", true, false},
      {"a/b", true, false},       {"/", true, false},          {"a+b", false, false},
      {"#", false, false},        {"a\0b"s, false, false},     {"a/+", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.id));
    const IdLevel level = id_level(c.id);
    EXPECT_EQ(level.fits_topic_name(), c.fits_topic_name);
    EXPECT_EQ(level.is_one_level(), c.is_one_level);
  }
  // In "a#b+c" both flags are set, and first_unfit is 1, the index of '#', the leftmost refused
  // character.
  const IdLevel both = id_level("a#b+c");
  EXPECT_TRUE(both.plus && both.hash);
  EXPECT_EQ(both.first_unfit, 1u);
}

// Every builder starts with the "spBv1.0" namespace; the command prefix ends in '/' so a device id
// can be appended, and each filter ends in the multi-level wildcard '#'.
TEST(TopicNames, StateCommandsAndFiltersSitInTheNamespace) {
  EXPECT_EQ(state_topic("host-1"), "spBv1.0/STATE/host-1");
  EXPECT_EQ(device_command_prefix("g", "n"), "spBv1.0/g/DCMD/n/");
  EXPECT_EQ(namespace_filter(), "spBv1.0/#");
  EXPECT_EQ(group_filter("g"), "spBv1.0/g/#");
  EXPECT_EQ(state_filter(), "spBv1.0/STATE/#");
}

TEST(TrimWhiteSpace, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
  const std::string white_space[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
      "\u205F", "\u3000",
  };
  for (const std::string& w : white_space) {
    SCOPED_TRACE(testing::PrintToString(w));
    // The input w w x w y w must trim to x w y: repeated white space goes from both ends while the
    // one between x and y stays. The multi-byte entries check that whole UTF-8 sequences are
    // removed, not single bytes.
    EXPECT_EQ(trim_white_space(w + w + "x" + w + "y" + w), "x" + w + "y");
    EXPECT_EQ(trim_white_space(w), "");
  }
}

TEST(TrimWhiteSpace, KeepsCharactersWithoutTheProperty) {
  // Zero width space, zero width no-break space, mongolian vowel separator, next to
  // characters that share bytes with white space (U+2000 is E2 80 80; U+2010 is E2 80 90).
  const std::string kept[] = {"\u200B", "\uFEFF", "\u180E", "\u2010", "\u00A1", "\u0084", "\x1F", "\x7F"};
  // Each character is wrapped in ASCII spaces, which must go while the character itself survives;
  // "\x1F" and "\x7F" are control characters outside the white-space set.
  for (const std::string& k : kept) {
    SCOPED_TRACE(testing::PrintToString(k));
    EXPECT_EQ(trim_white_space(" " + k + " "), k);
  }
}

TEST(MessageType, ParsesOnlyTheNineExactTexts) {
  // Each accepted text must round-trip through to_string to the same spelling.
  for (std::string_view text : {"NBIRTH", "NDEATH", "DBIRTH", "DDEATH", "NDATA", "DDATA", "NCMD", "DCMD", "STATE"}) {
    std::expected<MessageType, radaz_ivozo::Error> type = message_type::parse(text);
    ASSERT_TRUE(type.has_value()) << text;
    EXPECT_EQ(message_type::to_string(*type), text);
  }
  // Changes of case, surrounding spaces, extra letters and one-letter changes at either end are
  // all refused, and find agrees with parse by returning nothing.
  for (std::string_view text : {"", "Ncmd", "NCMD ", " NCMD", "NCMDS", "state", "XCMD", "NBIRTX", "XDEATH", "ODATA"}) {
    EXPECT_EQ(message_type::parse(text).error(), radaz_ivozo::Error("unsupported message type: " + std::string(text)));
    EXPECT_FALSE(message_type::find(text).has_value()) << text;
  }
}

// The observer's split finds slashes several bytes at a time: it must agree, level for level,
// with the plain reading of the topic, wherever the slashes fall in the words it reads.
TEST(TopicView, SplitsLikeAPlainReadingOfTheLevels) {
  // Reference splitter: it cuts at every '/' and keeps empty levels, so "a//b" gives "a", "" and
  // "b".
  auto plain = [](std::string_view topic) -> std::optional<TopicView> {
    std::vector<std::string_view> levels;
    for (std::size_t from = 0;;) {
      const std::size_t slash = topic.find('/', from);
      // With no slash left, npos as the length takes the rest of the topic.
      levels.push_back(topic.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    // It accepts three to five levels with a non-empty namespace; a three-level topic is accepted
    // only as namespace/STATE/host id, with no group.
    if (levels.size() < 3 || levels.size() > 5 || levels[0].empty()) return std::nullopt;
    if (levels.size() == 3) {
      if (levels[1] != "STATE" || levels[2].empty()) return std::nullopt;
      return TopicView{levels[0], {}, MessageType::STATE, levels[2], std::nullopt};
    }
    auto type = message_type::parse(levels[2]);
    // STATE in the type position is refused here. A device type needs exactly five levels and a
    // node type four, so "spBv1.0/g/DDATA/n" yields nothing, though TopicComponents::parse accepts
    // "spBv1.0/G1/DCMD/E1".
    if (!type || *type == MessageType::STATE || levels[1].empty() || levels[3].empty()) return std::nullopt;
    const bool device = *type == MessageType::DBIRTH || *type == MessageType::DDEATH ||
                        *type == MessageType::DDATA || *type == MessageType::DCMD;
    if (device != (levels.size() == 5)) return std::nullopt;
    return TopicView{levels[0], levels[1], *type, levels[3], device ? std::optional(levels[4]) : std::nullopt};
  };
  // Compares field by field; two empty results count as equal.
  auto same = [](const std::optional<TopicView>& a, const std::optional<TopicView>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->namespace_ == b->namespace_ && a->group_id == b->group_id &&
                  a->message_type == b->message_type && a->edge_node_id == b->edge_node_id &&
                  a->device_id == b->device_id);
  };
  // Levels of every length around a word, '.' (one bit away from '/') and '/' itself among them.
  const std::vector<std::string> pieces = {"",      "/",      ".",        "spBv1.0", "g",     "NDATA", "DDATA",
                                           "DBIRTH", "STATE", "node-0001", "d.7",     "/.",    "//",    "a/b"};
  // A fixed seed makes every run try the same topics, so a failure repeats.
  std::mt19937 rng(30);
  for (int round = 0; round < 20'000; ++round) {
    std::string topic;
    // One to seven pieces, each followed by '/' two times in three, so slashes land at varied
    // offsets and levels can be empty.
    for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) {
      topic += pieces[rng() % pieces.size()];
      if (rng() % 3 != 0) topic += '/';
    }
    ASSERT_TRUE(same(TopicView::split(topic), plain(topic))) << topic;
  }
  // Well-formed device, state and node topics must split, so the random rounds cannot pass only
  // because both readings reject everything.
  for (const char* topic : {"spBv1.0/g/DDATA/node-0001/device-01", "spBv1.0/STATE/host", "spBv1.0/g/NBIRTH/n"}) {
    EXPECT_TRUE(TopicView::split(topic).has_value()) << topic;
  }
}

}  // namespace
}  // namespace radaz_ivozo::fake_spb::topic
