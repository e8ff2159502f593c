/*
 * Drives the Observer with plain calls through Traffic, which encodes each payload and stamps its
 * arrival at the payload timestamp plus a set delay. Each test builds a session, optionally adds
 * one fault, and compares the failed counts per rule id and the Figures counters with numbers
 * worked out by hand. Histogram quantile accuracy and the summary and json text are checked along
 * the way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake_spb/pb/payload.hpp"
#include "observe/observer.hpp"
#include "observe/summary.hpp"

// The observer fed by plain calls: sessions written message by message, in the 3.0 shape
// and in the default mode's shape, and each fault on top of a clean session.

namespace radaz_ivozo::observe {
namespace {

namespace pb = radaz_ivozo::fake_spb::pb;
using Metric = pb::payload::Metric;

constexpr std::uint64_t kStartMs = 1'750'000'000'000;  // 2025

// Builds a metric with a Long value and an explicit datatype. Passing nullopt as the name gives an
// alias-only metric that still carries a datatype.
Metric metric(std::optional<std::string_view> name, std::optional<std::uint64_t> alias, std::uint32_t datatype,
              std::uint64_t value) {
  Metric m;
  m.name = name;
  m.alias = alias;
  m.datatype = datatype;
  m.value.emplace<Metric::kLong>(value);
  return m;
}

// A DATA metric: by alias, no datatype, as 3.0 asks.
Metric by_alias(std::uint64_t alias, std::uint64_t value = 0) {
  Metric m;
  m.alias = alias;
  m.value.emplace<Metric::kLong>(value);
  return m;
}

// Named and unaliased, with datatype 11 and a Boolean value. The default modeʼs tests add alias 1
// to it themselves.
Metric rebirth_metric(bool value = false) {
  Metric m;
  m.name = "Node Control/Rebirth";
  m.datatype = 11;
  m.value.emplace<Metric::kBoolean>(value);
  return m;
}

// Messages as a publisher sends them: one clock for payload timestamps and arrivals.
class Traffic {
 public:
  explicit Traffic(Settings settings = {}) : observer(settings) {}

  Observer observer;
  std::uint64_t now_ms = kStartMs;
  // Microseconds; a negative value models an observer clock behind the publisher's.
  std::int64_t delay_us = 1'500;  // from the payload timestamp to the arrival

  void send(const std::string& topic, std::optional<std::uint64_t> seq, std::vector<Metric> metrics,
            std::uint8_t qos = 0, bool retain = false) {
    pb::Payload p;
    p.timestamp = now_ms;
    p.seq = seq;
    p.metrics = std::move(metrics);
    raw(topic, pb::encode(p), qos, retain);
  }
  void raw(const std::string& topic, const std::vector<std::uint8_t>& bytes, std::uint8_t qos = 0, bool retain = false) {
    // Arrival is in microseconds. At kStartMs with the default 1,500 µs delay, the sample is 1.5
    // ms; each message then moves the clock on by 1 ms.
    observer.observe({topic, bytes, qos, retain, static_cast<std::int64_t>(now_ms) * 1000 + delay_us});
    ++now_ms;
  }

  // A 3.0 session: NBIRTH (seq 0, bdSeq b), then a DBIRTH of device d1 (seq 1).
  void born(const std::string& node = "n1", std::uint64_t bdseq = 0) {
    // The NBIRTH gives the node alias 0 and the DBIRTH gives the device alias 1, which is what the
    // by_alias(0) and by_alias(1) calls below rely on.
    send("spBv1.0/g/NBIRTH/" + node, 0, {metric("bdSeq", std::nullopt, 4, bdseq), rebirth_metric(), metric("temp", 0, 9, 0)});
    send("spBv1.0/g/DBIRTH/" + node + "/d1", 1, {metric("level", 1, 4, 0)});
  }

  std::uint64_t failed(Rule rule) const { return observer.figures().rules[static_cast<std::size_t>(rule)].failed; }
  // Lists only rules with at least one failure, in rule order, as id and count, so an empty
  // Failures means nothing was found.
  std::vector<std::pair<std::string, std::uint64_t>> failures() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (std::size_t i = 0; i < kRuleCount; ++i)
      if (observer.figures().rules[i].failed > 0)
        out.emplace_back(info(static_cast<Rule>(i)).id, observer.figures().rules[i].failed);
    return out;
  }
};

using Failures = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(Observer, CleanSparkplug3SessionBreaksNoRule) {
  Traffic t;
  t.born();
  std::uint64_t seq = 2;
  for (int i = 0; i < 600; ++i) {  // seq wraps twice
    t.send("spBv1.0/g/NDATA/n1", seq++ % 256, {by_alias(0, i)});
    t.send("spBv1.0/g/DDATA/n1/d1", seq++ % 256, {by_alias(1, i)});
  }
  t.send("spBv1.0/g/DDEATH/n1/d1", seq++ % 256, {});
  t.send("spBv1.0/g/NDEATH/n1", std::nullopt, {metric("bdSeq", std::nullopt, 4, 0)});
  t.send("spBv1.0/g/NCMD/n1", std::nullopt, {rebirth_metric(true)});
  t.observer.finish();

  const Figures& f = t.observer.figures();
  EXPECT_EQ(t.failures(), Failures{});
  // The count is 2 births, 1,200 DATA, then DDEATH, NDEATH and NCMD: 1,205.
  EXPECT_EQ(f.messages, 1205u);
  EXPECT_EQ(f.by_type[static_cast<std::size_t>(MessageType::NDATA)].messages, 600u);
  EXPECT_EQ(f.by_type[static_cast<std::size_t>(MessageType::NBIRTH)].metrics, 3u);
  EXPECT_EQ(f.births, 2u);
  EXPECT_EQ(f.deaths, 2u);
  EXPECT_EQ(f.nodes_online, 0u);
  EXPECT_EQ(f.devices_online, 0u);
  EXPECT_EQ(f.seq_missing, 0u);
  // The count matches the DBIRTH, the 1,200 DATA and the DDEATH, each of which has a seq after the
  // NBIRTH's 0.
  EXPECT_EQ(f.rules[static_cast<std::size_t>(Rule::SeqFollows)].checked, 1202u);
  EXPECT_EQ(f.latency.count(), 1204u) << "every message but the will";
  const std::string text = summary(f, Profile::Sparkplug3, 10);
  EXPECT_NE(text.find("seq-follows                MUST   passed"), std::string::npos) << text;
  EXPECT_NE(text.find("birth-after-host-online    MUST   not seen"), std::string::npos) << text;
}

// The default mode's own shape: a seq per device from 0, the node's from 1 (the will took
// 0), a DBIRTH before its NBIRTH, datatypes in DATA, a will with bdSeq 0 and a seq.
TEST(Observer, DefaultModeTrafficIsCleanUnderItsProfileOnly) {
  auto run = [](Profile profile) {
    Traffic t(Settings{.profile = profile});
    t.send("spBv1.0/g/DBIRTH/n1/d1", 0, {metric("level", 0, 4, 0)});
    t.send("spBv1.0/g/NBIRTH/n1", 1,
           {metric("bdSeq", 0, 8, 0), [] { auto m = rebirth_metric(); m.alias = 1; return m; }(), metric("t", 2, 9, 0)});
    for (std::uint64_t i = 0; i < 300; ++i) {
      // Node seq continues from the NBIRTH's 1 and device seq from the DBIRTH's 0, each on its own
      // counter.
      t.send("spBv1.0/g/NDATA/n1", (2 + i) % 256, {by_alias(2, i)});
      t.send("spBv1.0/g/DDATA/n1/d1", (1 + i) % 256, {metric(std::nullopt, 0, 4, i)});
    }
    // After 300 rounds the node's next seq is 2 + 300 = 302. This second NBIRTH moves bdSeq to 1
    // while the will still says 0.
    t.send("spBv1.0/g/NBIRTH/n1", (302) % 256, {metric("bdSeq", 0, 8, 1), [] { auto m = rebirth_metric(); m.alias = 1; return m; }()});
    t.send("spBv1.0/g/NDEATH/n1", 0, {metric("bdSeq", std::nullopt, 8, 0)});
    t.observer.finish();
    return t.failures();
  };
  EXPECT_EQ(run(Profile::Default), Failures{});
  const Failures strict = run(Profile::Sparkplug3);
  // The same bytes have to break at least one rule under the strict profile.
  EXPECT_FALSE(strict.empty());
}

// Each fault once, on top of a clean session: exactly its finding, and its loss figures.
TEST(Observer, EachFaultIsCountedOnceByItsRule) {
  struct Case {
    const char* name;
    std::function<void(Traffic&)> fault;  // after born(); the clean DATA follows on
    Failures failures;
  };
  // Each expected list is in rule order, as failures() returns it.
  const Case cases[] = {
      {"seq gap", [](Traffic& t) { t.send("spBv1.0/g/NDATA/n1", 4, {by_alias(0, 0)}); },
       {{"seq-follows", 1}}},
      {"seq repeat",
       [](Traffic& t) {
         t.send("spBv1.0/g/NDATA/n1", 2, {by_alias(0, 0)});
         t.send("spBv1.0/g/NDATA/n1", 2, {by_alias(0, 0)});
       },
       {{"seq-follows", 1}}},
      {"unknown alias", [](Traffic& t) { t.send("spBv1.0/g/NDATA/n1", 2, {by_alias(77, 0)}); },
       {{"metric-known", 1}}},
      {"unknown name", [](Traffic& t) { t.send("spBv1.0/g/DDATA/n1/d1", 2, {[] { auto m = by_alias(0); m.alias.reset(); m.name = "nope"; return m; }()}); },
       {{"metric-known", 1}}},
      {"datatype changed", [](Traffic& t) { t.send("spBv1.0/g/NDATA/n1", 2, {metric(std::nullopt, 0, 10, 0)}); },
       {{"datatype-as-born", 1}, {"data-without-datatype", 1}}},
      {"device data before its birth",
       [](Traffic& t) { t.send("spBv1.0/g/DDATA/n1/d2", 2, {by_alias(1, 0)}); },
       {{"data-after-birth", 1}}},
      {"bad payload takes its seq without a gap",
       [](Traffic& t) {
         // Bytes that do not decode still use up seq 2, so the following 3 is no gap.
         t.raw("spBv1.0/g/NDATA/n1", {0x12, 0x05, 0x08});
         t.send("spBv1.0/g/NDATA/n1", 3, {by_alias(0)});
       },
       {{"payload-decodes", 1}}},
      {"birth at QoS 1",
       [](Traffic& t) { t.send("spBv1.0/g/DBIRTH/n1/d1", 2, {metric("level", 1, 4, 0)}, 1); },
       {{"birth-qos0-not-retained", 1}}},
      {"retained data", [](Traffic& t) { t.send("spBv1.0/g/NDATA/n1", 9, {}, 0, true); },
       {{"data-qos0-not-retained", 1}}},
      {"stale will", [](Traffic& t) { t.send("spBv1.0/g/NDEATH/n1", std::nullopt, {metric("bdSeq", std::nullopt, 4, 7)}); },
       {{"ndeath-bdseq-matches", 1}}},
      {"node data after its death",
       [](Traffic& t) {
         t.send("spBv1.0/g/NDEATH/n1", std::nullopt, {metric("bdSeq", std::nullopt, 4, 0)});
         t.send("spBv1.0/g/NDATA/n1", 2, {by_alias(0, 0)});
       },
       {{"data-while-online", 1}}},
      {"a topic of no shape", [](Traffic& t) { t.send("spBv1.0/g/NDATA", 2, {}); }, {{"topic-shape", 1}}},
  };
  // A fresh Traffic per case keeps one case's findings out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Traffic t;
    t.born();
    c.fault(t);
    t.observer.finish();
    EXPECT_EQ(t.failures(), c.failures);
  }
}

TEST(Observer, LossAndOrderFromSequenceNumbers) {
  Traffic t;
  t.born();
  auto data = [&](std::uint64_t seq) { t.send("spBv1.0/g/NDATA/n1", seq, {by_alias(0, 0)}); };
  // Sequence of events: 2 follows the DBIRTH's 1; 5 leaves 3 and 4 missing in one gap; 3 comes
  // late, dropping missing to 1 and counting as out of order; the second 6 is a repeat. That gives
  // three SeqFollows failures, each counted in rebirth_for_seq.
  data(2);
  data(5);  // 3 and 4 missing
  data(3);  // late: one of them came after all
  data(6);
  data(6);  // repeat
  data(7);
  const Figures& f = t.observer.figures();
  EXPECT_EQ(f.seq_gaps, 1u);
  EXPECT_EQ(f.seq_missing, 1u);
  EXPECT_EQ(f.seq_out_of_order, 1u);
  EXPECT_EQ(f.seq_repeats, 1u);
  EXPECT_EQ(t.failed(Rule::SeqFollows), 3u);
  EXPECT_EQ(f.rebirth_for_seq, 3u);
}

// A will published while its session's NBIRTH is still on its way may come first: no
// finding, and the node ends offline.
TEST(Observer, WillOvertakingItsBirthIsNoViolation) {
  Traffic t;
  t.born("n1", 0);
  // This will matches bdSeq 0 and ends the first session. The one with bdSeq 1 belongs to the
  // session whose NBIRTH follows it.
  t.send("spBv1.0/g/NDEATH/n1", std::nullopt, {metric("bdSeq", std::nullopt, 4, 0)});
  t.send("spBv1.0/g/NDEATH/n1", std::nullopt, {metric("bdSeq", std::nullopt, 4, 1)});
  t.born("n1", 1);
  t.observer.finish();
  EXPECT_EQ(t.failures(), Failures{});
  EXPECT_EQ(t.observer.figures().nodes_online, 0u);
  EXPECT_EQ(t.observer.figures().deaths, 2u);
}

TEST(Observer, NodesSeenOnlyAfterTheirBirthAreCheckedFromTheNext) {
  Traffic t;
  // Seq 17 and unknown aliases pass without finding because no birth was seen; the node is only
  // counted as joined late.
  t.send("spBv1.0/g/NDATA/n1", 17, {by_alias(3, 0)});
  t.send("spBv1.0/g/DDATA/n1/d1", 18, {by_alias(4, 0)});
  EXPECT_EQ(t.failures(), Failures{});
  EXPECT_EQ(t.observer.figures().nodes_joined_late, 1u);
  t.born();
  // Once born, the node is checked, and alias 3 was never in its NBIRTH.
  t.send("spBv1.0/g/NDATA/n1", 2, {by_alias(3, 0)});
  EXPECT_EQ(t.failures(), (Failures{{"metric-known", 1}}));
}

TEST(Observer, LatencyPercentilesFromKnownSendTimes) {
  Traffic t;
  t.born();
  // 1,000 messages sent 1 ms to 1,000 ms before they arrive, in shuffled order.
  std::vector<std::int64_t> delays;
  for (int i = 1; i <= 1000; ++i) delays.push_back(i * 1000);
  std::shuffle(delays.begin(), delays.end(), std::mt19937(7));
  std::uint64_t seq = 2;
  for (std::int64_t d : delays) {
    t.delay_us = d;
    t.send("spBv1.0/g/NDATA/n1", seq++ % 256, {by_alias(0, 0)});
  }
  t.delay_us = -2'000;  // observer's clock behind the publisher's
  t.send("spBv1.0/g/NDATA/n1", seq++ % 256, {by_alias(0, 0)});
  // Arrival here is 5,000,000 − 2,000 µs. The small timestamp is counted as not_a_clock and adds
  // no second negative sample.
  t.now_ms = 5'000;  // a counter, not a clock
  t.send("spBv1.0/g/NDATA/n1", seq++ % 256, {by_alias(0, 0)});

  const Figures& f = t.observer.figures();
  EXPECT_EQ(f.negative_latency.count(), 1u);
  EXPECT_EQ(f.not_a_clock, 1u);
  // 1,003 samples: two births at 1.5 ms, one at -2 ms, 1 ms to 1,000 ms.
  const struct {
    double q, truth;
  } expected[] = {{0.5, 499}, {0.9, 900}, {0.99, 990}, {0.999, 999}, {0.0, -2}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.q);
    // The tolerance is 1% or 1 ms, whichever is larger.
    EXPECT_NEAR(latency_ms(f, e.q), e.truth, std::max(1.0, std::abs(e.truth) * 0.01));
  }
  // The largest delay is 1,000,000 µs, so max reports microseconds.
  EXPECT_EQ(f.latency.max(), 1'000'000u);
}

TEST(Histogram, QuantilesWithinOnePercentOverEveryRange) {
  std::mt19937_64 rng(28);
  // The scales run from 100 to 2^40 so that every range the buckets cover is tried.
  for (std::uint64_t scale : {100ull, 10'000ull, 1'000'000ull, 1ull << 40}) {
    SCOPED_TRACE(scale);
    Histogram h;
    std::vector<std::uint64_t> values;
    for (int i = 0; i < 5000; ++i) values.push_back(rng() % scale);
    for (auto v : values) h.add(v);
    std::sort(values.begin(), values.end());
    for (double q : {0.1, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      // Truth is the ceil(q·5000)-th smallest value; q 0.999 picks the 4,995th. The added 0.5
      // covers rounding at small values.
      const std::uint64_t truth = values[static_cast<std::size_t>(std::ceil(q * 5000)) - 1];
      EXPECT_NEAR(static_cast<double>(h.quantile(q)), static_cast<double>(truth), truth * 0.01 + 0.5) << q;
    }
    EXPECT_EQ(h.max(), values.back());
  }
}

TEST(Observer, CapsBoundWhatIsTrackedAndCountTheRest) {
  // A third node is beyond max_nodes. Its NBIRTH, DBIRTH and NDATA are counted as untracked and go
  // unchecked.
  Traffic t(Settings{.max_nodes = 2, .max_devices = 1, .max_metrics = 4});
  t.born("n1");  // 3 named metrics + 1 alias, then the device's 2 go over
  t.born("n2");
  t.born("n3");
  t.send("spBv1.0/g/NDATA/n3", 2, {by_alias(0, 0)});
  const Figures& f = t.observer.figures();
  EXPECT_EQ(f.nodes_tracked, 2u);
  EXPECT_GE(f.untracked_messages, 3u);
  EXPECT_GT(f.metrics_over_cap, 0u);
  EXPECT_EQ(t.failures(), Failures{}) << "metrics left out are not unknown";
}

TEST(Observer, HostileTopicsAndPayloadsAreFindingsNeverCrashes) {
  Traffic t;
  t.born();
  const std::string topics[] = {"", "/", "spBv1.0", "spBv1.0/g", "spBv1.0/g/NDATA/", "spBv1.0//NDATA/n",
                                "spBv1.0/g/NDATA/n/d", "spBv1.0/g/DDATA/n", "spBv1.0/g/XDATA/n",
                                "spBv1.0/g/NDATA/n/d/e/f", "spBv1.0/g/DDATA/n/d/", "spBv1.0/STATE/", "a/b/c/d/e/f/g/h",
                                "spBv1.0/g/STATE/n"};
  for (const std::string& topic : topics) t.raw(topic, {});
  // Each of the 14 malformed topics gives exactly one TopicShape failure.
  EXPECT_EQ(t.failed(Rule::TopicShape), std::size(topics));

  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) {
    // The payloads are random and 0 to 39 bytes long, spread in turn over six message kinds,
    // including STATE and an unborn device.
    std::vector<std::uint8_t> bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const char* kinds[] = {"spBv1.0/g/NBIRTH/n1", "spBv1.0/g/NDATA/n1", "spBv1.0/g/DBIRTH/n1/d1",
                           "spBv1.0/g/NDEATH/n1", "spBv1.0/STATE/h", "spBv1.0/g/DDATA/n1/d9"};
    t.raw(kinds[i % 6], bytes);
  }
  t.observer.finish();
  const Figures& f = t.observer.figures();
  // The count is born's two messages, the bad topics and the 5,000 random payloads.
  EXPECT_EQ(f.messages, 2 + std::size(topics) + 5000);
  EXPECT_GT(t.failed(Rule::PayloadDecodes), 0u);
  EXPECT_NE(json(f, Profile::Sparkplug3, 1).find("\"payload-decodes\""), std::string::npos);
}

TEST(Observer, BirthsWhileEveryPrimaryHostIsOffline) {
  Traffic t;
  const std::string online = R"({"online":true,"timestamp":1})";
  const std::string offline = R"({"online":false,"timestamp":2})";
  // A retained QoS 1 STATE saying online, so n1's birth raises no finding.
  t.raw("spBv1.0/STATE/host", {online.begin(), online.end()}, 1, true);
  t.born("n1");
  t.raw("spBv1.0/STATE/host", {offline.begin(), offline.end()}, 1, true);
  t.born("n2");
  // Only n2's birth, after the host went offline, is a finding; its DBIRTH adds none.
  EXPECT_EQ(t.failures(), (Failures{{"birth-after-host-online", 1}}));
}

TEST(Observer, CountOnlyCountsByTypeWithoutChecks) {
  Traffic t(Settings{.count_only = true});
  t.send("spBv1.0/g/NDATA/n1", 9, {by_alias(0, 0), by_alias(1, 0)});
  // Undecodable bytes are still counted by type. No rule is checked, so payload-decodes stays at
  // zero.
  t.raw("spBv1.0/g/NDATA/n1", {0x12});
  const Figures& f = t.observer.figures();
  EXPECT_EQ(f.by_type[static_cast<std::size_t>(MessageType::NDATA)].messages, 2u);
  // Only the first message's two metrics are counted.
  EXPECT_EQ(f.metrics, 2u);
  EXPECT_EQ(t.failures(), Failures{});
}

}  // namespace
}  // namespace radaz_ivozo::observe
