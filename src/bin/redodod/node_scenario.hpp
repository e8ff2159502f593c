#pragma once

// One edge node's share of a scenario, as plain calls: the engine that drives the node asks
// it what each data payload looks like (which metrics changed, which fault alters it), which
// draws a payload's values come from, whether the node drops its connection or leaves for a
// while, whether a rebirth command is ignored and how long the interval is now. It does no
// I/O and reads no clock: the engine passes the time. A node gets one only when the run asks
// for a seed, report by exception or a fault that hits it, so a plain run keeps no state.
//
// One injection is: one DATA message altered (seq_gap, seq_repeat, out_of_order,
// unknown_alias, bad_payload), one connection dropped (flap; data_before_birth, whose
// reconnection sends a DATA before the births), or one window (offline, ignore_rebirth,
// clock_skew, burst). A counted fault injects at the middles of equal slices of its window;
// a fault with a probability draws once per interval of the window, from the node's fault
// stream. An injection that falls due is taken by the node's next data payload able to
// carry it (or its next wake-up, for the connection kinds).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "change_report.hpp"
#include "fake_spb/faker.hpp"
#include "lib/seeded_draws.hpp"
#include "scenario.hpp"

namespace radaz_ivozo::redodod {

// What every node of a run shares of its scenario; made once before the nodes start.
struct ScenarioRun {
  using Clock = std::chrono::steady_clock;

  // Values, change choices and fault draws come from it; without it they come from the
  // thread's own source and only `fault_seed` is fixed (for the choice of nodes by fraction).
  std::optional<std::uint64_t> seed;
  std::uint64_t fault_seed = 0;
  ReportSchema report;
  std::vector<FaultSchema> faults;
  Clock::time_point start{};
  std::chrono::nanoseconds interval{0};
  // Prints and counts one injection (its kind and line); the program's own prints a
  // progress line and counts it in the figures.
  std::function<void(FaultKind, const std::string&)> injected;

  // Whether a node of this run needs a NodeScenario at all.
  bool shapes_traffic() const { return seed || report.policy != ReportPolicy::Periodic; }
};

class NodeScenario {
 public:
  using Clock = ScenarioRun::Clock;

  // The node's part, or null when the run asks nothing of this node. Its entities are the
  // node and then its devices, in this order. Metric odds are shared between entities of one
  // list through `odds`, which the caller keeps while it makes nodes (on one thread).
  using OddsCache = std::map<const fake_spb::MetricList*, std::shared_ptr<const ChangeOdds>>;
  static std::unique_ptr<NodeScenario> make(std::shared_ptr<const ScenarioRun> run, const fake_spb::NodeDeviceFaker& node,
                                            std::span<const fake_spb::NodeDeviceFaker> devices, OddsCache& odds);

  // What happens to one data payload.
  enum class Twist : std::uint8_t {
    None,
    Nothing,     // nothing changed this interval: no payload
    SeqGap,      // skip `skip` seq numbers first
    SeqRepeat,   // the payload takes the previous payload's seq
    OutOfOrder,  // build this and the next payload (draw_data twice), queue the second first
    BadPayload,  // queue the payload cut short by its last byte; it takes no seq
  };
  struct DataStep {
    Twist twist = Twist::None;
    std::uint8_t skip = 0;
    fake_spb::NodeDeviceFaker::DataOptions options;
  };
  // Entity `i`'s data payload at `now`, which would take seq `next_seq`. The options' span
  // stays valid until the next call for that entity. Prints and counts the injection it
  // makes.
  DataStep data(std::size_t i, Clock::time_point now, std::uint8_t next_seq);
  // Opens the draws of entity `i`'s next data payload (or of its next birth) in `scope`,
  // when the run is seeded, and counts it: the k-th payload of an entity always draws the
  // same values, whatever came before it.
  void draw_data(std::size_t i, std::optional<SeededDraws>& scope);
  void draw_birth(std::size_t i, std::optional<SeededDraws>& scope);

  // What the node does at a wake-up, beside its entities' payloads.
  struct NodeStep {
    enum class What : std::uint8_t { None, Drop, Leave } what = What::None;
    // Drop: reconnect after this pause; Leave: come back at this time.
    std::chrono::nanoseconds away{0};
  };
  NodeStep node(Clock::time_point now);
  // After an accepted connection: the entity whose DATA goes before the births, if a
  // data_before_birth injection dropped the connection.
  std::optional<std::size_t> data_before_birth();
  // Whether a rebirth command at `now` is ignored.
  bool ignores_rebirth(Clock::time_point now);
  // The report interval at `now` (shorter inside a burst window).
  std::chrono::nanoseconds interval(Clock::time_point now);
  // When the node must wake for its scenario even if no interval ends: the next injection or
  // window edge. time_point::max() when nothing is left.
  Clock::time_point next_due() const;

 private:
  struct Entity {
    StreamKey key;  // when seeded
    std::uint64_t data_count = 0;
    std::uint64_t birth_count = 0;
    std::optional<ChangeReport> changes;
    std::vector<std::uint64_t> changed;
    std::string name;  // as progress lines show it
    bool has_metrics = false;
  };
  struct Window {
    std::uint16_t fault;
    bool begun = false;
  };
  struct Due {
    Clock::time_point at;
    std::uint16_t fault;
  };

  NodeScenario(std::shared_ptr<const ScenarioRun> run) : run_(std::move(run)) {}
  const FaultSchema& fault(std::uint16_t f) const { return run_->faults[f]; }
  Clock::time_point at(std::chrono::nanoseconds offset) const { return run_->start + offset; }
  // Moves injections due by `now` to `ready_`, drawing the probability faults' intervals.
  void collect(Clock::time_point now);
  // Window edges reached by `now`: their lines.
  void open_windows(Clock::time_point now);
  bool inside(FaultKind kind, Clock::time_point now, const FaultSchema** which = nullptr) const;
  void report(FaultKind kind, const std::string& who, const std::string& what) const;

  std::shared_ptr<const ScenarioRun> run_;
  std::vector<Entity> entities_;
  StreamKey node_key_;
  // Counted injections not yet due, by time; probability faults with the last interval drawn.
  std::vector<Due> scheduled_;
  std::size_t next_scheduled_ = 0;
  struct Drawn {
    std::uint16_t fault;
    std::int64_t last_tick = -1;
  };
  std::vector<Drawn> drawn_;
  // Due and not yet taken, oldest first.
  std::vector<std::uint16_t> ready_;
  std::vector<Window> windows_;
  std::optional<std::size_t> data_before_birth_;
};

}  // namespace radaz_ivozo::redodod
