/*
 * Shapes one edge node's traffic for a scenario without doing I/O or reading a clock. make()
 * builds one Entity per faker (the node first, then its devices) and sorts every fault that hits
 * the node into one of three lists: windows, counted injections at fixed times, or per-interval
 * probability draws. Each public call first runs collect() and open_windows() at the given time.
 * Injections that fall due move into ready_ and window lines are printed. data() and node() then
 * each take the oldest ready injection of the kinds they can carry. Seeded draws are opened
 * through SeededDraws with a key per node or entity and a nonce built from a purpose and a
 * counter.
 */
#include "node_scenario.hpp"

#include <algorithm>

#include "lib/random.hpp"

namespace radaz_ivozo::redodod {

namespace {

using std::chrono::nanoseconds;

// node() takes only these kinds from ready_ and data() takes every other kind, so neither call
// consumes the other's injections.
bool is_connection_kind(FaultKind kind) { return kind == FaultKind::Flap || kind == FaultKind::DataBeforeBirth; }

// Adds in uint8 arithmetic, so seq numbers wrap: 250 plus 10 gives 4, and adding 255 gives the seq
// just before.
std::uint8_t seq_after(std::uint8_t seq, unsigned n) { return static_cast<std::uint8_t>(seq + n); }

}  // namespace

std::unique_ptr<NodeScenario> NodeScenario::make(std::shared_ptr<const ScenarioRun> run,
                                                 const fake_spb::NodeDeviceFaker& node,
                                                 std::span<const fake_spb::NodeDeviceFaker> devices, OddsCache& odds) {
  // The indices of the run's faults that hit this node, kept as uint16 like every fault reference
  // in this class.
  std::vector<std::uint16_t> hits;
  for (std::size_t f = 0; f < run->faults.size(); ++f) {
    if (fault_hits(run->faults[f], f, run->fault_seed, node.node_id())) hits.push_back(static_cast<std::uint16_t>(f));
  }
  // With no seed, a periodic policy and no fault hitting the node, no object is made, so the node
  // keeps no state.
  if (!run->shapes_traffic() && hits.empty()) return nullptr;

  std::unique_ptr<NodeScenario> s(new NodeScenario(run));
  const ScenarioRun& r = *s->run_;
  // Keyed by group and node; without a seed it falls back to fault_seed, though collect() scopes
  // draws with it only when the run is seeded.
  s->node_key_ = stream_key(r.seed.value_or(r.fault_seed), {node.group_id(), node.node_id()});
  // Only a hybrid policy counts silences; every other policy passes 0.
  const std::uint32_t silence =
      r.report.policy == ReportPolicy::Hybrid ? silence_intervals(r.report.max_silence, r.interval) : 0;
  s->entities_.reserve(1 + devices.size());
  // Index 0 is the node and index k is devices[k-1], so the loop runs devices.size() + 1 times,
  // matching the reserve.
  for (std::size_t i = 0; i <= devices.size(); ++i) {
    const fake_spb::NodeDeviceFaker& faker = i == 0 ? node : devices[i - 1];
    Entity& e = s->entities_.emplace_back();
    if (r.seed) {
      // A device's key adds its device id, so the node and each of its devices draw from separate
      // streams.
      e.key = faker.device_id() ? stream_key(*r.seed, {faker.group_id(), faker.node_id(), *faker.device_id()})
                                : stream_key(*r.seed, {faker.group_id(), faker.node_id()});
    }
    if (r.report.policy != ReportPolicy::Periodic) {
      // The odds are cached by the address of the metric list, so entities that share one list
      // build ChangeOdds once, while each entity still gets its own ChangeReport.
      auto& shared = odds[&faker.metrics()];
      if (!shared) {
        std::vector<std::string_view> names;
        names.reserve(faker.metrics().size());
        for (const auto& metric : faker.metrics()) names.push_back(metric.name);
        shared = ChangeOdds::of(r.report, names);
      }
      e.changes.emplace(shared, silence);
    }
    e.name = faker.display_id();
    e.has_metrics = !faker.metrics().empty();
  }
  // A window fault is kept whole, a counted fault becomes one Due for each injection time, and a
  // fault with neither is drawn once per interval.
  for (std::uint16_t f : hits) {
    const FaultSchema& fault = r.faults[f];
    if (is_window_kind(fault.kind)) {
      s->windows_.push_back(Window{f});
    } else if (fault.count) {
      for (nanoseconds t : injection_times(fault)) s->scheduled_.push_back(Due{s->at(t), f});
    } else {
      s->drawn_.push_back(Drawn{f});
    }
  }
  // The stable sort keeps faults due at the same time in index order, so collect() releases them
  // into ready_ in that order.
  std::stable_sort(s->scheduled_.begin(), s->scheduled_.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  return s;
}

void NodeScenario::report(FaultKind kind, const std::string& who, const std::string& what) const {
  if (run_->injected) run_->injected(kind, "fault " + std::string(name_of(kind)) + " " + who + ": " + what);
}

void NodeScenario::collect(Clock::time_point now) {
  // Because scheduled_ is sorted, a cursor is enough and each Due is moved exactly once.
  while (next_scheduled_ < scheduled_.size() && scheduled_[next_scheduled_].at <= now) {
    ready_.push_back(scheduled_[next_scheduled_++].fault);
  }
  // A zero interval counts as one second, so the division below never divides by zero.
  const nanoseconds interval = run_->interval.count() > 0 ? run_->interval : std::chrono::seconds(1);
  for (Drawn& d : drawn_) {
    const FaultSchema& f = fault(d.fault);
    // The window is half-open: it includes start and excludes start + duration.
    if (now < at(f.start) || now >= at(f.start + f.duration)) continue;
    // For example, a start of 10s, an interval of 2s and now at 15s give tick 2.
    const std::int64_t tick = (now - at(f.start)) / interval;
    // There is at most one draw per tick, and ticks slept through between wake-ups are never
    // drawn.
    if (tick <= d.last_tick) continue;
    d.last_tick = tick;
    double u;
    {
      std::optional<SeededDraws> scope;
      if (run_->seed) {
        // The fault index sits above the tick in the nonce, so a draw depends on the node, fault
        // and tick, not on how many draws came before it.
        scope.emplace(node_key_, draw_nonce(DrawPurpose::Faults, (std::uint64_t{d.fault} << 40) | std::uint64_t(tick)));
      }
      u = random_unit<double>();
    }
    // A missing probability counts as 0, so such a fault never fires.
    if (u < f.probability.value_or(0)) ready_.push_back(d.fault);
  }
}

void NodeScenario::open_windows(Clock::time_point now) {
  const std::string& node = entities_.front().name;
  for (Window& w : windows_) {
    const FaultSchema& f = fault(w.fault);
    // An offline window opens when the node leaves, which node() does.
    if (w.begun || f.kind == FaultKind::Offline || now < at(f.start)) continue;
    // The flag is set before the end check, so a window whose end has already passed is marked
    // begun without printing a line.
    w.begun = true;
    const Clock::time_point end = at(f.start + f.duration);
    if (now >= end) continue;  // never awake inside it
    const std::string rest = " for " + span_text(end - now);
    switch (f.kind) {
      case FaultKind::IgnoreRebirth: report(f.kind, node, "rebirth commands ignored" + rest); break;
      case FaultKind::ClockSkew:
        report(f.kind, node,
               "timestamps shifted by " + std::string(f.offset.count() >= 0 ? "+" : "-") +
                   span_text(f.offset.count() >= 0 ? f.offset : -f.offset) + rest);
        break;
      case FaultKind::Burst: report(f.kind, node, "interval divided by " + number_text(f.factor) + rest); break;
      default: break;
    }
  }
}

// When kinds overlap, `which` points at the first matching window in windows_ order.
bool NodeScenario::inside(FaultKind kind, Clock::time_point now, const FaultSchema** which) const {
  for (const Window& w : windows_) {
    const FaultSchema& f = fault(w.fault);
    if (f.kind == kind && now >= at(f.start) && now < at(f.start + f.duration)) {
      if (which) *which = &f;
      return true;
    }
  }
  return false;
}

NodeScenario::DataStep NodeScenario::data(std::size_t i, Clock::time_point now, std::uint8_t next_seq) {
  // Both run first, so that injections due by now and windows reached by now apply to this
  // payload.
  collect(now);
  open_windows(now);
  Entity& e = entities_[i];
  DataStep step;
  if (e.changes) {
    bool any;
    {
      std::optional<SeededDraws> scope;
      // The nonce is the payload count, so the k-th payload's choice of changed metrics is the
      // same in every seeded run.
      if (run_->seed) scope.emplace(e.key, draw_nonce(DrawPurpose::Changes, e.data_count));
      any = e.changes->decide(e.data_count, e.changed);
    }
    if (!any) {
      // The interval passes all the same: the next payload's values stay where they were.
      ++e.data_count;
      step.twist = Twist::Nothing;
      return step;
    }
    // The options refer to e.changed, which the next decide() for this entity overwrites.
    step.options.changed = e.changed;
  }
  if (const FaultSchema* skew = nullptr; inside(FaultKind::ClockSkew, now, &skew)) {
    // The offset is truncated to whole milliseconds: 1.5009s becomes 1500.
    step.options.timestamp_shift = std::chrono::duration_cast<std::chrono::milliseconds>(skew->offset).count();
  }
  // This finds the oldest ready injection the entity can carry. Connection kinds are left for
  // node(), and unknown_alias is passed over for an entity without metrics. Anything skipped stays
  // in ready_ for a later payload.
  const auto taken = std::find_if(ready_.begin(), ready_.end(), [&](std::uint16_t f) {
    const FaultKind kind = fault(f).kind;
    return !is_connection_kind(kind) && (kind != FaultKind::UnknownAlias || e.has_metrics);
  });
  // With no injection, the step still carries any changed set and clock skew.
  if (taken == ready_.end()) return step;
  const FaultSchema& f = fault(*taken);
  ready_.erase(taken);
  switch (f.kind) {
    case FaultKind::SeqGap: {
      step.twist = Twist::SeqGap;
      // A skip of 0 becomes 1 and a skip of 300 becomes 255, so the gap stays within one wrap of a
      // uint8 seq.
      step.skip = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(f.skip, 1, 255));
      report(f.kind, e.name,
             "seq " + std::to_string(next_seq) + " skipped to " + std::to_string(seq_after(next_seq, step.skip)));
      break;
    }
    case FaultKind::SeqRepeat:
      step.twist = Twist::SeqRepeat;
      // Adding 255 wraps to next_seq - 1, so a next_seq of 0 reports 255.
      report(f.kind, e.name, "seq " + std::to_string(seq_after(next_seq, 255)) + " sent again");
      break;
    case FaultKind::OutOfOrder:
      step.twist = Twist::OutOfOrder;
      report(f.kind, e.name,
             "seq " + std::to_string(seq_after(next_seq, 1)) + " sent before seq " + std::to_string(next_seq));
      break;
    case FaultKind::UnknownAlias:
      step.options.unknown_alias = true;
      report(f.kind, e.name,
             "alias " + std::to_string(fake_spb::NodeDeviceFaker::kUnknownAlias) + " in seq " + std::to_string(next_seq));
      break;
    case FaultKind::BadPayload:
      step.twist = Twist::BadPayload;
      report(f.kind, e.name, "a DATA cut short by its last byte, seq " + std::to_string(next_seq) + " not taken");
      break;
    default: break;
  }
  return step;
}

void NodeScenario::draw_data(std::size_t i, std::optional<SeededDraws>& scope) {
  Entity& e = entities_[i];
  // The scope is opened before the count increases, so the nonce is this payload's own index.
  if (run_->seed) scope.emplace(e.key, draw_nonce(DrawPurpose::Data, e.data_count));
  ++e.data_count;
}

void NodeScenario::draw_birth(std::size_t i, std::optional<SeededDraws>& scope) {
  Entity& e = entities_[i];
  if (run_->seed) scope.emplace(e.key, draw_nonce(DrawPurpose::Birth, e.birth_count));
  ++e.birth_count;
  // A birth carries every metric: a hybrid policy's silences count from it.
  if (e.changes) e.changes->born(e.data_count);
}

NodeScenario::NodeStep NodeScenario::node(Clock::time_point now) {
  collect(now);
  open_windows(now);
  for (Window& w : windows_) {
    const FaultSchema& f = fault(w.fault);
    // Offline windows open only here, never in open_windows(). A Leave returns at once, so a
    // second window due at the same time waits for the next call.
    if (f.kind != FaultKind::Offline || w.begun || now < at(f.start)) continue;
    w.begun = true;
    const Clock::time_point end = at(f.start + f.duration);
    if (now >= end) continue;
    report(f.kind, entities_.front().name, "NDEATH and DISCONNECT, back in " + span_text(end - now));
    return NodeStep{NodeStep::What::Leave, end - now};
  }
  const auto taken =
      std::find_if(ready_.begin(), ready_.end(), [&](std::uint16_t f) { return is_connection_kind(fault(f).kind); });
  // Only one connection injection is taken per call, and a later one stays in ready_.
  if (taken == ready_.end()) return {};
  const FaultSchema& f = fault(*taken);
  ready_.erase(taken);
  if (f.kind == FaultKind::Flap) {
    report(f.kind, entities_.front().name, "connection dropped without DISCONNECT, back in " + span_text(f.down));
    return NodeStep{NodeStep::What::Drop, f.down};
  }
  // The line comes with the DATA itself, after the reconnection.
  data_before_birth_ = entities_.size() > 1 ? 1 : 0;
  return NodeStep{NodeStep::What::Drop, nanoseconds{0}};
}

std::optional<std::size_t> NodeScenario::data_before_birth() {
  // exchange() clears the pending entity, so it is reported and returned only once.
  auto entity = std::exchange(data_before_birth_, std::nullopt);
  if (entity) {
    const bool device = *entity != 0;
    report(FaultKind::DataBeforeBirth, entities_[*entity].name,
           device ? "DDATA before DBIRTH after a reconnection" : "NDATA before NBIRTH after a reconnection");
  }
  return entity;
}

bool NodeScenario::ignores_rebirth(Clock::time_point now) {
  open_windows(now);
  return inside(FaultKind::IgnoreRebirth, now);
}

nanoseconds NodeScenario::interval(Clock::time_point now) {
  open_windows(now);
  const FaultSchema* burst = nullptr;
  if (!inside(FaultKind::Burst, now, &burst)) return run_->interval;
  // For example, an interval of 1s with factor 4 gives 250ms. The 1ns floor keeps a huge factor
  // from yielding a zero interval.
  const auto shorter = nanoseconds(static_cast<std::int64_t>(static_cast<double>(run_->interval.count()) / burst->factor));
  return std::max(shorter, nanoseconds{1});
}

NodeScenario::Clock::time_point NodeScenario::next_due() const {
  Clock::time_point next = Clock::time_point::max();
  // Only the cursor's Due matters, because scheduled_ is sorted.
  if (next_scheduled_ < scheduled_.size()) next = scheduled_[next_scheduled_].at;
  for (const Window& w : windows_) {
    const FaultSchema& f = fault(w.fault);
    // Unbegun windows count even when their start has passed, which makes the result a time
    // already reached.
    if (!w.begun) next = std::min(next, at(f.start));
  }
  const nanoseconds interval = run_->interval.count() > 0 ? run_->interval : std::chrono::seconds(1);
  for (const Drawn& d : drawn_) {
    const FaultSchema& f = fault(d.fault);
    // A last_tick of -1 gives the window start itself, and a tick at or after the window end is
    // ignored.
    const Clock::time_point tick = at(f.start) + interval * (d.last_tick + 1);
    if (tick < at(f.start + f.duration)) next = std::min(next, tick);
  }
  return next;
}

}  // namespace radaz_ivozo::redodod
