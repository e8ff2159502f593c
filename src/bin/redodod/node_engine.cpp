#include "node_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_spb/topic.hpp"
#include "lib/output.hpp"
#include "lib/pick_complete.hpp"
#include "lib/random.hpp"
#include "lib/timer_grid.hpp"
#include "lib/utf8.hpp"
#include "lifecycle/default.hpp"
#include "lifecycle/sparkplug3.hpp"
#include "mqtt/backoff.hpp"
#include "node_progress.hpp"
#include "sparkplug3/command.hpp"
#include "sparkplug3/payloads.hpp"

namespace radaz_ivozo::redodod {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lifecycle::Action;
using Done = std::expected<void, Error>;
using Payload = std::expected<mqtt::Bytes, Error>;
// One wait's outcome: an event or connection error from the client, or nullopt when the
// wait ended for another reason (the stop, a deadline, room in the queue).
using Polled = std::optional<std::expected<mqtt::Incoming, Error>>;
using SessionPhase = lifecycle::DefaultSession::Phase;
using Phase3 = lifecycle::Sparkplug3Lifecycle::Phase;
using DataOptions = fake_spb::NodeDeviceFaker::DataOptions;
using fake_spb::message_type::MessageType;
using fake_spb::topic::TopicComponents;

// Default mode: after a connection error, before the next attempt.
constexpr auto kReconnectPause = 100ms;
// 3.0: from the signal to the DISCONNECT on the wire, at most; then the will speaks for the node.
constexpr auto kStopBound = 2s;
// 3.0: rebirth commands closer together than this are served by one birth block.
constexpr auto kRebirthSpacing = 1s;
// 3.0: after the primary host went offline, the first attempt comes within this, not at
// once, so that a whole fleet does not reconnect in the same instant.
constexpr std::uint64_t kLeaveJitterMs = 1'000;

// 3.0: the will of the next CONNECT, built by the client right before it sends the CONNECT,
// so that bdSeq goes up by one per CONNECT and never for an attempt that did not get that far.
struct Will {
  std::string topic;
  sparkplug3::BirthDeathSequence bdseq;
};

// One reporting entity: the node itself (first) or one of its devices. Topics are made for
// each message: the client keeps a copy of its own, and a node of thousands of devices would
// keep three strings per device.
struct Entity {
  explicit Entity(fake_spb::NodeDeviceFaker f) : faker(std::move(f)) {}
  fake_spb::NodeDeviceFaker faker;
  // Default mode: the end of the current cycle's interval, on the timer grid.
  Clock::time_point deadline{};
  // Default mode: the entity's own cycle, and what it was chosen for at this wake-up.
  lifecycle::ReportCycle cycle;
  Action choice = Action::None;
};

// 3.0: the time and seq of a payload (one timestamp for a round of births or data).
struct Stamp {
  std::uint64_t timestamp;
  std::uint8_t seq;
};

// Default mode: a payload that found the queue full, held until there is room. Nothing is
// dropped; the entity's next cycle starts once it is queued.
struct Held {
  std::size_t entity;
  bool birth;
  std::string topic;
  mqtt::Bytes payload;
};

// What only the 3.0 lifecycle needs: a default node does not carry it.
struct Sparkplug3Part {
  Sparkplug3Part(std::shared_ptr<Will> w, const NodeSettings& settings)
      : will(std::move(w)),
        primary_host(settings.primary_host),
        host_clock(settings.host_clock),
        lifecycle(settings.primary_host ? 3 : 2, settings.primary_host.has_value(), kRebirthSpacing) {}
  std::shared_ptr<Will> will;
  std::optional<std::string> primary_host;
  std::shared_ptr<sparkplug3::HostClock> host_clock;
  lifecycle::Sparkplug3Lifecycle lifecycle;
  sparkplug3::MessageSequence seq;
  mqtt::ReconnectBackoff backoff;
  // One alias space for the node: its own metrics first, then each device's, in file order.
  std::vector<std::uint64_t> alias_bases;
  std::string dcmd_prefix;
  std::string state_topic;
  std::deque<std::string> pending_subscriptions;
  Clock::time_point pause_until{};
  Clock::time_point next_data{};
  Clock::time_point stop_deadline{};
};

class NodeEngine {
 public:
  NodeEngine(std::pair<mqtt::Client, mqtt::EventLoop> link, const fake_spb::NodeGroup& group, const NodeSettings& settings,
             CancellationToken token, std::unique_ptr<Sparkplug3Part> sp3, TaskSet::Carried outcomes)
      : client_(std::move(link.first)),
        loop_(std::move(link.second)),
        token_(std::move(token)),
        outcomes_(std::move(outcomes)),
        sp3_(std::move(sp3)),
        scenario_(settings.scenario),
        interval_(settings.report_interval.to_chrono()),
        grid_(timer_grid_for(interval_)) {
    // Copies (see spawn_node_engine); a copy shares the counters and lists, so nothing is
    // drawn twice.
    entities_.reserve(1 + group.devices.size());
    entities_.emplace_back(*group.node);
    for (const auto& device : group.devices) entities_.emplace_back(device);
    alive_ = outcomes_.size();
    if (sp3_) {
      Sparkplug3Part& p = *sp3_;
      std::uint64_t next_alias = 0;
      for (Entity& e : entities_) {
        e.faker.assign_aliases(next_alias);
        p.alias_bases.push_back(next_alias);
        next_alias += e.faker.metrics().size();
      }
      const fake_spb::NodeDeviceFaker& node = entities_.front().faker;
      p.dcmd_prefix = fake_spb::topic::device_command_prefix(node.group_id(), node.node_id());
      if (p.primary_host) p.state_topic = fake_spb::topic::state_topic(*p.primary_host);
    } else {
      const Clock::time_point now = Clock::now();
      for (Entity& e : entities_) e.deadline = interval_end(now);
    }
  }

  // A plain function handing the engine to the coroutine that owns it (g++ 12 warns falsely
  // about Asio's frame allocation when this function is itself a coroutine).
  static asio::awaitable<void> run(std::unique_ptr<NodeEngine> self) {
    if (self->sp3_) return run_sparkplug3(std::move(self));
    return run_default(std::move(self));
  }

 private:
  // ---- The pieces both lifecycles use: one place each. ----

  const fake_spb::NodeDeviceFaker& node() const { return entities_.front().faker; }

  // The end of an interval that starts at `from`, on the timer grid (shorter in a scenario's
  // burst).
  Clock::time_point interval_end(Clock::time_point from) const {
    return round_up_to_grid(from + (scenario_ ? scenario_->interval(from) : interval_), grid_);
  }

  // An entity's data payload. `stamp`: the 3.0 round's time and seq; `options`: what a
  // scenario makes of it.
  static Payload data_payload(Entity& e, const Stamp* stamp, const DataOptions* options = nullptr) {
    auto payload = options ? (stamp ? e.faker.data_payload_at(stamp->timestamp, stamp->seq, *options)
                                    : e.faker.data_payload(*options))
                           : (stamp ? e.faker.data_payload_at(stamp->timestamp, stamp->seq) : e.faker.data_payload());
    if (!payload) return std::unexpected(Error("build data payload error", payload.error().to_error()));
    return std::move(*payload);
  }

  // Entity `i`'s next data payload under the scenario, its values drawn from its own stream.
  Payload shaped_data_payload(std::size_t i, const Stamp* stamp, const DataOptions& options) {
    std::optional<SeededDraws> scope;
    scenario_->draw_data(i, scope);
    return data_payload(entities_[i], stamp, &options);
  }

  // An entity's birth payload, its lines of metric names printed. `stamp`: the 3.0 block's.
  Payload birth_payload(Entity& e, const Stamp* stamp) {
    std::optional<SeededDraws> scope;
    if (scenario_) scenario_->draw_birth(static_cast<std::size_t>(&e - entities_.data()), scope);
    // Kept per thread: nothing suspends between the birth filling it and its printing.
    thread_local std::string name_lines;
    name_lines.clear();
    auto payload = stamp ? e.faker.birth_payload_at(stamp->timestamp, stamp->seq, sp3_->will->bdseq.current(), name_lines)
                         : e.faker.birth_payload(name_lines);
    if (!payload) return std::unexpected(Error("build birth payload error", payload.error().to_error()));
    print_lines(name_lines);
    return std::move(*payload);
  }

  // A rebirth command for this node: an NCMD in the default mode, a true write to the
  // rebirth metric in 3.0.
  Done rebirth_command(const std::string& topic) {
    if (scenario_ && scenario_->ignores_rebirth(Clock::now())) return {};
    if (sp3_) {
      print_line("rebirth requested");
      NodeProgress::rebirth();
      return act(sp3_->lifecycle.rebirth_requested(Clock::now()));
    }
    if (session_.command() != Action::PublishBirths) return {};
    print_line("received rebirth cmd: " + topic);
    for (Entity& e : entities_) e.cycle.rebirth();
    NodeProgress::rebirth();
    return {};
  }

  // Waits for the next thing to do: an event of the client (which connects first unless
  // `wake` says not to), or nullopt for the stop or what `wake` names. A wake-up due now
  // still goes once through the executor's queue, so that the other nodes of the thread run.
  // A plain function for the usual case: the engine spends its life in this wait, and a
  // frame of its own would be held by every idle node.
  asio::awaitable<Polled> wait(mqtt::EventLoop::Wake wake) {
    if (wake.deadline <= Clock::now()) return wait_after_turn(wake);
    return loop_.poll_until(token_, wake);
  }

  asio::awaitable<Polled> wait_after_turn(mqtt::EventLoop::Wake wake) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    co_return co_await loop_.poll_until(token_, wake);
  }

  static std::expected<TopicComponents, Error> parse_topic(const std::string& text) {
    if (auto fault = find_utf8_fault(text)) return std::unexpected(Error("topic not valid utf8", Error(describe(*fault))));
    return TopicComponents::parse(text);
  }

  // ---- The default lifecycle: the connection is task 0, entity i is task 1 + i. ----

  static asio::awaitable<void> run_default(std::unique_ptr<NodeEngine> self) {
    NodeEngine& e = *self;
    while (e.alive_ != 0) {
      Polled polled = co_await e.wait(e.default_wake());
      if (polled && !e.connection_ended_) e.on_default_polled(std::move(*polled));
      const bool stopping = e.token_.is_cancelled();
      if (e.scenario_ && !stopping && !e.connection_ended_) e.scenario_step_default();
      // A payload still waiting for room at the stop is told that the client closed.
      if (stopping && e.held_) e.end_connection({});
      if (!e.connection_ended_ && e.session_.phase() == SessionPhase::Paused && Clock::now() >= e.pause_until_)
        e.session_.pause_over();
      // Away for the scenario: the intervals pass with nothing queued.
      if (stopping || !e.away()) e.report_round(stopping);
      if (stopping) e.end_connection({});
    }
  }

  mqtt::EventLoop::Wake default_wake() const {
    mqtt::EventLoop::Wake wake;
    const bool paused = !connection_ended_ && session_.phase() == SessionPhase::Paused;
    wake.connect = !connection_ended_ && !paused;
    if (paused) wake.deadline = pause_until_;
    if (scenario_) {
      wake.deadline = std::min(wake.deadline, scenario_->next_due());
      if (away()) {
        // Back once the time is over and the connection accepted: until then only the
        // connection's events matter.
        if (Clock::now() < away_until_) wake.deadline = std::min(wake.deadline, away_until_);
        return wake;
      }
    }
    if (held_) {
      // The entities wait behind the held payload, as a publisher waiting for room would.
      wake.room = true;
      return wake;
    }
    bool decided = token_.is_cancelled() || interval_.count() == 0;
    for (const Entity& e : entities_) {
      if (e.cycle.ended()) continue;
      decided = decided || e.cycle.birth_owed_now();
      wake.deadline = std::min(wake.deadline, e.deadline);
    }
    if (decided) wake.deadline = Clock::time_point::min();
    return wake;
  }

  void on_default_polled(std::expected<mqtt::Incoming, Error> polled) {
    if (!polled) {
      if (session_.connection_lost() == Action::Fail) {
        end_connection(std::unexpected(Error("fetch mqtt event error", std::move(polled).error())));
        return;
      }
      progress_.connection_lost(polled.error());
      // A scenario that took the node away brings it back when it says.
      pause_until_ = std::max(Clock::now() + kReconnectPause, away_until_);
      return;
    }
    const mqtt::Incoming& event = *polled;
    if (session_.phase() == SessionPhase::Connecting && incoming<mqtt::ConnAck>(event) == nullptr) {
      end_connection(std::unexpected(Error("expected a connack packet")));
      return;
    }
    Done done;
    if (const auto* connack = incoming<mqtt::ConnAck>(event)) {
      done = on_default_connack(*connack);
    } else if (const auto* publish = incoming<mqtt::Publish>(event)) {
      done = on_default_publish(*publish);
    } else if (const auto* skipped = incoming<mqtt::SkippedPublish>(event)) {
      // The payload was never needed: an NCMD too large to read is a rebirth command all the same.
      if (auto topic = parse_topic(skipped->publish.topic); !topic) {
        done = std::unexpected(std::move(topic).error());
      } else {
        NodeProgress::skipped(*skipped);
        done = on_default_publish(skipped->publish);
      }
    } else if (const auto* suback = incoming<mqtt::SubAck>(event)) {
      // The client reports a SUBACK without reason codes as an error.
      if (!suback->reason_codes.empty()) progress_.subscribed(node().ncmd_topic(), suback->reason_codes.front(), false);
    }
    if (!done) end_connection(std::move(done));
  }

  // After every accepted CONNACK: births of every entity, and the NCMD subscription (a clean
  // start forgets the previous one).
  Done on_default_connack(const mqtt::ConnAck& connack) {
    const bool first = !session_.ever_connected();
    if (session_.connack(connack.reason_code == mqtt::ReasonCode::Success) == Action::Fail) {
      return std::unexpected(Error(std::string(first ? "connect error: " : "connection error: ") +
                                   mqtt::reason_code_name(connack.reason_code)));
    }
    progress_.connection_accepted(first);
    if (returning_) {
      // Back from a scenario's drop or leave: births first, then the intervals start again.
      returning_ = false;
      const Clock::time_point now = Clock::now();
      for (Entity& e : entities_) e.deadline = interval_end(now);
      if (auto i = scenario_->data_before_birth()) publish_shaped_default(*i);
    }
    for (Entity& e : entities_) e.cycle.rebirth();
    auto subscribed = client_.subscribe(node().ncmd_topic(), mqtt::QoS::AtMostOnce);
    if (!subscribed) return std::unexpected(Error("subscribe NCMD error", std::move(subscribed).error()));
    return {};
  }

  Done on_default_publish(const mqtt::Publish& publish) {
    auto topic = parse_topic(publish.topic);
    if (!topic) return std::unexpected(std::move(topic).error());
    // Payload, group, namespace and device are not looked at: any NCMD for this node id is
    // a rebirth command.
    if (topic->message_type == MessageType::NCMD && topic->edge_node_id == node().node_id())
      return rebirth_command(publish.topic);
    return {};
  }

  // What each entity does at this wake-up, and then doing it: everything chosen is queued
  // before the next wait, so that the client writes it together. A payload that finds the
  // queue full is held, and the rest of the round waits behind it.
  void report_round(bool stopping) {
    if (held_) {
      if (!retry_held()) return;
    } else {
      const Clock::time_point now = Clock::now();
      for (Entity& e : entities_) {
        e.choice = e.cycle.wake(interval_.count() == 0 || now >= e.deadline, stopping, detail::draw_index(3));
      }
      next_ = 0;
    }
    for (; next_ < entities_.size(); ++next_) {
      Entity& e = entities_[next_];
      const Action choice = std::exchange(e.choice, Action::None);
      if (choice == Action::End) {
        end_entity(next_, {});
      } else if (choice == Action::PublishBirths || choice == Action::PublishData) {
        const bool birth = choice == Action::PublishBirths;
        // Served: requests from now on ask for another birth.
        if (birth) e.cycle.serve_birth();
        publish_default(next_, birth);
        if (held_) {
          ++next_;
          return;
        }
      }
    }
  }

  void publish_default(std::size_t i, bool birth) {
    Entity& e = entities_[i];
    if (scenario_ && !birth) {
      publish_shaped_default(i);
      return;
    }
    auto payload = birth ? birth_payload(e, nullptr) : data_payload(e, nullptr);
    if (!payload) {
      end_entity(i, std::unexpected(std::move(payload).error()));
      return;
    }
    // Named first: g++ 12 destroys a temporary of a conditional twice in some contexts.
    std::string topic = birth ? e.faker.birth_topic() : e.faker.data_topic();
    queue_default(i, birth, topic, *payload, false);
  }

  // Entity `i`'s data as the scenario has it: maybe nothing (its next interval starts), maybe
  // with a fault. The entity's own seq counter carries gaps and repeats.
  void publish_shaped_default(std::size_t i) {
    using Twist = NodeScenario::Twist;
    Entity& e = entities_[i];
    const auto step = scenario_->data(i, Clock::now(), e.faker.seq_counter());
    if (step.twist == Twist::Nothing) {
      e.cycle.start();
      e.deadline = interval_end(Clock::now());
      return;
    }
    if (step.twist == Twist::SeqGap) e.faker.skip_seq(step.skip);
    if (step.twist == Twist::SeqRepeat) e.faker.skip_seq(255);
    auto payload = shaped_data_payload(i, nullptr, step.options);
    if (!payload) {
      end_entity(i, std::unexpected(std::move(payload).error()));
      return;
    }
    if (step.twist == Twist::BadPayload) {
      // Cut short, so that it does not decode; a message no host can read spends no seq.
      payload->pop_back();
      e.faker.skip_seq(255);
    }
    if (step.twist == Twist::OutOfOrder) {
      auto later = shaped_data_payload(i, nullptr, step.options);
      if (!later) {
        end_entity(i, std::unexpected(std::move(later).error()));
        return;
      }
      // The later one first, past the queue's bound: the pair stays whole.
      std::string topic = e.faker.data_topic();
      const std::size_t bytes = later->size();
      if (auto queued = client_.publish(topic, *later, mqtt::QoS::AtMostOnce, false, mqtt::kUnbounded); !queued) {
        NodeProgress::send_error();
        end_entity(i, std::unexpected(Error("send DDATA payload error", std::move(queued).error())));
        return;
      }
      NodeProgress::published(e.faker, false, bytes);
    }
    std::string topic = e.faker.data_topic();
    queue_default(i, false, topic, *payload, false);
  }

  // What the scenario does to the node at this wake-up: drop its connection, or leave (NDEATH
  // of its own, then a DISCONNECT that leaves no will) until the window's end.
  void scenario_step_default() {
    const Clock::time_point now = Clock::now();
    const NodeScenario::NodeStep step = scenario_->node(now);
    if (step.what == NodeScenario::NodeStep::What::None) return;
    away_until_ = now + step.away;
    if (session_.phase() != SessionPhase::Connected) return;
    returning_ = true;
    if (step.what == NodeScenario::NodeStep::What::Drop) {
      loop_.drop(Error("connection dropped by the scenario"));
      return;
    }
    fake_spb::NodeDeviceFaker& faker = entities_.front().faker;
    if (auto death = faker.death_payload()) {
      // A death needs no seq of its own: the births that follow go on from the last data.
      faker.skip_seq(255);
      std::string topic = faker.death_topic();
      (void)client_.publish(topic, *death, mqtt::QoS::AtMostOnce, false, mqtt::kUnbounded);
    }
    (void)client_.disconnect(mqtt::ReasonCode::Success);
  }

  // Taken away by the scenario: until its time is over and, in the default mode, until the
  // next connection is accepted (what the entities queued before it would go before the
  // births).
  bool away() const { return scenario_ && (returning_ || Clock::now() < away_until_); }

  // Queues entity `i`'s payload, or holds it when the queue is full (`counted`: its queue full
  // was counted already).
  void queue_default(std::size_t i, bool birth, std::string& topic, mqtt::Bytes& payload, bool counted) {
    const std::size_t bytes = payload.size();
    auto queued = client_.publish(topic, payload, mqtt::QoS::AtMostOnce, false);
    if (!queued) {
      NodeProgress::send_error();
      // The same texts for nodes and devices.
      end_entity(i, std::unexpected(Error(birth ? "send DBIRTH payload error" : "send DDATA payload error",
                                          std::move(queued).error())));
      return;
    }
    if (*queued == mqtt::Queued::Full) {
      if (!counted) NodeProgress::queue_full();
      held_ = Held{i, birth, std::move(topic), std::move(payload)};
      return;
    }
    NodeProgress::published(entities_[i].faker, birth, bytes);
    entities_[i].cycle.start();
    entities_[i].deadline = interval_end(Clock::now());
  }

  // Whether the held payload left: queued, or its entity ended.
  bool retry_held() {
    Held held = std::move(*held_);
    held_.reset();
    queue_default(held.entity, held.birth, held.topic, held.payload, true);
    return !held_;
  }

  void end_entity(std::size_t i, Done result) {
    entities_[i].cycle.end();
    --alive_;
    outcomes_.end(1 + i, std::move(result));
  }

  // The connection task ends: the connection closes (no DISCONNECT) and the client refuses
  // whatever the entities still publish.
  void end_connection(Done result) {
    if (connection_ended_) return;
    connection_ended_ = true;
    session_.stop();
    loop_.close();
    --alive_;
    outcomes_.end(0, std::move(result));
  }

  // ---- The 3.0 lifecycle: one task for the node. ----

  static asio::awaitable<void> run_sparkplug3(std::unique_ptr<NodeEngine> self) {
    NodeEngine& e = *self;
    Done done = co_await e.drive_sparkplug3();
    e.outcomes_.end(0, std::move(done));
  }

  asio::awaitable<Done> drive_sparkplug3() {
    Sparkplug3Part& p = *sp3_;
    p.lifecycle.start();
    for (;;) {
      switch (p.lifecycle.phase()) {
        case Phase3::Stopped:
          co_return Done{};
        case Phase3::Disconnected: {
          // The pause before the next attempt; the stop cuts it short.
          if (token_.is_cancelled()) co_return Done{};
          co_await wait(mqtt::EventLoop::Wake{.deadline = p.pause_until, .connect = false});
          if (token_.is_cancelled()) co_return Done{};
          p.lifecycle.pause_over();
          continue;
        }
        case Phase3::Stopping: {
          // The last exchanges: wait for the DISCONNECT to be written and the connection to
          // end, within the bound; whatever else arrives no longer matters.
          auto polled = co_await loop_.poll_before(p.stop_deadline);
          if (!polled || !*polled) co_return Done{};
          continue;
        }
        default:
          break;
      }
      Polled polled = co_await wait(mqtt::EventLoop::Wake{.deadline = sparkplug3_deadline()});
      Done done;
      if (!polled) {
        done = token_.is_cancelled() ? stop_sparkplug3() : on_sparkplug3_deadline();
      } else if (!*polled) {
        progress_.connection_lost(polled->error());
        done = act(p.lifecycle.connection_lost());
      } else {
        done = on_sparkplug3_event(**polled);
      }
      if (done && scenario_ && !token_.is_cancelled()) done = scenario_step_sparkplug3();
      if (!done) co_return done;
    }
  }

  Clock::time_point sparkplug3_deadline() const {
    const Sparkplug3Part& p = *sp3_;
    Clock::time_point deadline = Clock::time_point::max();
    if (p.lifecycle.phase() == Phase3::Born) deadline = p.next_data;
    if (p.lifecycle.phase() == Phase3::RebirthHeld) deadline = p.lifecycle.rebirth_allowed_at();
    return scenario_ ? std::min(deadline, scenario_->next_due()) : deadline;
  }

  Done on_sparkplug3_deadline() {
    Sparkplug3Part& p = *sp3_;
    const auto now = Clock::now();
    if (p.lifecycle.phase() == Phase3::RebirthHeld) return act(p.lifecycle.rebirth_due(now));
    if (p.lifecycle.phase() == Phase3::Born && now >= p.next_data) {
      p.next_data = interval_end(now);
      // Leaving for the scenario: nothing more for this connection.
      if (away()) return {};
      return act(p.lifecycle.data_due());
    }
    return {};
  }

  // The scenario's drop or leave, as in the default mode; the leave is the 3.0 one (NDEATH,
  // then DISCONNECT with the will).
  Done scenario_step_sparkplug3() {
    const Clock::time_point now = Clock::now();
    const NodeScenario::NodeStep step = scenario_->node(now);
    if (step.what == NodeScenario::NodeStep::What::None) return {};
    away_until_ = now + step.away;
    const Phase3 phase = sp3_->lifecycle.phase();
    if (phase != Phase3::Subscribing && phase != Phase3::WaitingForHost && phase != Phase3::Born &&
        phase != Phase3::RebirthHeld)
      return {};
    if (step.what == NodeScenario::NodeStep::What::Drop) {
      loop_.drop(Error("connection dropped by the scenario"));
      return {};
    }
    return leave();
  }

  Done stop_sparkplug3() {
    sp3_->stop_deadline = Clock::now() + kStopBound;
    return act(sp3_->lifecycle.stop());
  }

  // What the 3.0 lifecycle asks for.
  Done act(Action action) {
    Sparkplug3Part& p = *sp3_;
    switch (action) {
      case Action::Subscribe: return subscribe_sparkplug3();
      case Action::AnnounceWait:
        print_line("waiting for primary host " + *p.primary_host);
        return {};
      case Action::PublishBirths: return publish_births();
      case Action::PublishData: return publish_data();
      case Action::Leave:
        print_line("primary host " + *p.primary_host + " offline, leaving session");
        return leave();
      case Action::Reconnect:
        client_.discard_queued();
        return reconnect_in(p.backoff.next(random_unit<double>()));
      case Action::ReconnectSoon:
        client_.discard_queued();
        return reconnect_in(std::chrono::milliseconds(random_below(kLeaveJitterMs + 1)));
      case Action::StopBorn: {
        const auto now = sparkplug3::utc_now_ms();
        for (std::size_t i = 1; i < entities_.size(); ++i) {
          if (auto sent = send(entities_[i].faker.death_topic(), sparkplug3::device_death(now, p.seq.next()), "DDEATH");
              !sent)
            return sent;
        }
        return leave();
      }
      case Action::StopConnected: return leave();
      case Action::None:
      case Action::Connect:
      case Action::Pause:
      case Action::Fail:
      case Action::HoldRebirth:
      case Action::End:
      case Action::Ignore:
        return {};
    }
    return {};
  }

  Done reconnect_in(std::chrono::milliseconds pause) {
    // A scenario that took the node away brings it back when it says.
    if (away()) pause = std::max(pause, std::chrono::ceil<std::chrono::milliseconds>(away_until_ - Clock::now()));
    sp3_->pause_until = Clock::now() + pause;
    print_line("reconnect in " + std::to_string(pause.count()) + " ms");
    return {};
  }

  Done subscribe_sparkplug3() {
    Sparkplug3Part& p = *sp3_;
    p.pending_subscriptions.clear();
    auto add = [&](std::string filter, std::uint8_t retain_handling) -> Done {
      // Commands left retained by some sender are not for this session: Retain Handling 2.
      auto subscribed = client_.subscribe(filter, mqtt::QoS::AtLeastOnce, retain_handling);
      if (!subscribed) return std::unexpected(Error("subscribe error", std::move(subscribed).error()));
      p.pending_subscriptions.push_back(std::move(filter));
      return {};
    };
    if (auto done = add(node().ncmd_topic(), 2); !done) return done;
    if (auto done = add(p.dcmd_prefix + "+", 2); !done) return done;
    if (p.primary_host) return add(p.state_topic, 0);
    return {};
  }

  Done send(std::string topic, mqtt::Bytes payload, const char* what) {
    // Deaths, births and a round of DATA go whole: the caller bounds what it queues.
    auto sent = client_.publish(topic, payload, mqtt::QoS::AtMostOnce, false, mqtt::kUnbounded);
    if (!sent) {
      NodeProgress::send_error();
      return std::unexpected(Error(std::string("send ") + what + " payload error", std::move(sent).error()));
    }
    return {};
  }

  // Births and DATA count in the run's figures (deaths and the echo of a write do not).
  Done send_counted(const Entity& entity, bool birth, mqtt::Bytes payload) {
    const bool is_node = entity.faker.is_node();
    NodeProgress::published(entity.faker, birth, payload.size());
    return send(birth ? entity.faker.birth_topic() : entity.faker.data_topic(), std::move(payload),
                is_node ? (birth ? "NBIRTH" : "NDATA") : (birth ? "DBIRTH" : "DDATA"));
  }

  // NDEATH, then DISCONNECT with the will: the host learns of the end at once, explicitly.
  Done leave() {
    const Will& will = *sp3_->will;
    if (auto sent = send(will.topic, sparkplug3::node_death(sparkplug3::utc_now_ms(), will.bdseq.current()), "NDEATH");
        !sent)
      return sent;
    if (auto disconnected = client_.disconnect(mqtt::ReasonCode::DisconnectWithWillMessage); !disconnected)
      return std::unexpected(Error("disconnect error", std::move(disconnected).error()));
    return {};
  }

  // NBIRTH then every DBIRTH, queued in one go: nothing of this node can come between them.
  Done publish_births() {
    Sparkplug3Part& p = *sp3_;
    const auto now = sparkplug3::utc_now_ms();
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      const Stamp stamp{now, i == 0 ? p.seq.birth() : p.seq.next()};
      auto payload = birth_payload(entities_[i], &stamp);
      if (!payload) return std::unexpected(std::move(payload).error());
      if (auto sent = send_counted(entities_[i], true, std::move(*payload)); !sent) return sent;
    }
    p.next_data = interval_end(Clock::now());
    return {};
  }

  Done publish_data() {
    Sparkplug3Part& p = *sp3_;
    // A broker that does not keep up: this round is left out rather than queued without
    // bound (no seq is spent on it, so the host sees no gap).
    if (client_.queued_publishes() >= kRequestQueueCapacity + entities_.size()) {
      NodeProgress::queue_full();
      return {};
    }
    const auto now = sparkplug3::utc_now_ms();
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      if (scenario_) {
        if (auto sent = publish_shaped_sparkplug3(i, now); !sent) return sent;
        continue;
      }
      const Stamp stamp{now, p.seq.next()};
      auto payload = data_payload(entities_[i], &stamp);
      if (!payload) return std::unexpected(std::move(payload).error());
      if (auto sent = send_counted(entities_[i], false, std::move(*payload)); !sent) return sent;
    }
    return {};
  }

  // Entity `i`'s DATA of this round as the scenario has it; the node's seq carries gaps and
  // repeats.
  Done publish_shaped_sparkplug3(std::size_t i, std::uint64_t now) {
    using Twist = NodeScenario::Twist;
    sparkplug3::MessageSequence& seq = sp3_->seq;
    const auto step = scenario_->data(i, Clock::now(), seq.peek());
    if (step.twist == Twist::Nothing) return {};
    if (step.twist == Twist::SeqGap) seq.skip(step.skip);
    if (step.twist == Twist::SeqRepeat) seq.skip(255);
    const Stamp stamp{now, seq.next()};
    auto payload = shaped_data_payload(i, &stamp, step.options);
    if (!payload) return std::unexpected(std::move(payload).error());
    if (step.twist == Twist::BadPayload) {
      payload->pop_back();
      seq.skip(255);
    }
    if (step.twist == Twist::OutOfOrder) {
      const Stamp later_stamp{now, seq.next()};
      auto later = shaped_data_payload(i, &later_stamp, step.options);
      if (!later) return std::unexpected(std::move(later).error());
      if (auto sent = send_counted(entities_[i], false, std::move(*later)); !sent) return sent;
    }
    return send_counted(entities_[i], false, std::move(*payload));
  }

  Done on_sparkplug3_event(const mqtt::Incoming& event) {
    Sparkplug3Part& p = *sp3_;
    if (const auto* connack = incoming<mqtt::ConnAck>(event)) {
      if (connack->reason_code != mqtt::ReasonCode::Success) {
        print_line(std::string("connect error: ") + mqtt::reason_code_name(connack->reason_code));
        return act(p.lifecycle.connack(false));
      }
      progress_.connection_accepted(true);
      p.backoff.reset();
      if (scenario_) {
        if (auto i = scenario_->data_before_birth()) {
          const Stamp stamp{sparkplug3::utc_now_ms(), p.seq.next()};
          auto payload = shaped_data_payload(*i, &stamp, {});
          if (!payload) return std::unexpected(std::move(payload).error());
          if (auto sent = send_counted(entities_[*i], false, std::move(*payload)); !sent) return sent;
        }
      }
      return act(p.lifecycle.connack(true));
    }
    if (const auto* suback = incoming<mqtt::SubAck>(event)) {
      std::string filter;
      if (!p.pending_subscriptions.empty()) {
        filter = std::move(p.pending_subscriptions.front());
        p.pending_subscriptions.pop_front();
      }
      progress_.subscribed(filter, suback->reason_codes.front(), true);
      return act(p.lifecycle.suback(Clock::now()));
    }
    if (const auto* publish = incoming<mqtt::Publish>(event)) return on_sparkplug3_publish(*publish);
    // A command or STATE that could not be read cannot be acted on: it is only told.
    if (const auto* skipped = incoming<mqtt::SkippedPublish>(event)) NodeProgress::skipped(*skipped);
    return {};
  }

  Done on_sparkplug3_publish(const mqtt::Publish& publish) {
    Sparkplug3Part& p = *sp3_;
    if (!p.state_topic.empty() && publish.topic == p.state_topic) return on_state(publish.payload);
    if (publish.topic == node().ncmd_topic()) return on_command(0, publish);
    if (publish.topic.starts_with(p.dcmd_prefix)) {
      const std::string_view device = std::string_view(publish.topic).substr(p.dcmd_prefix.size());
      for (std::size_t i = 1; i < entities_.size(); ++i) {
        if (*entities_[i].faker.device_id() == device) return on_command(i, publish);
      }
      if (mqtt::is_utf8_without_nul(device)) print_line("command for unknown device " + std::string(device) + " ignored");
      return {};
    }
    if (mqtt::is_utf8_without_nul(publish.topic)) print_line("message on unexpected topic " + publish.topic + " ignored");
    return {};
  }

  Done on_state(const mqtt::Bytes& payload) {
    Sparkplug3Part& p = *sp3_;
    const std::string& host = *p.primary_host;
    auto state = sparkplug3::parse_host_state(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!state) {
      print_line("STATE of primary host " + host + " ignored: " + state.error().to_line());
      return {};
    }
    if (!p.host_clock->accept(state->timestamp)) {
      print_line("stale STATE of primary host " + host + " ignored");
      return {};
    }
    const Action action = p.lifecycle.host_state(state->online, Clock::now());
    if (action != Action::Leave) print_line("primary host " + host + (state->online ? " online" : " offline"));
    return act(action);
  }

  Done on_command(std::size_t i, const mqtt::Publish& publish) {
    Entity& entity = entities_[i];
    auto metrics = sparkplug3::decode_command(publish.payload);
    if (!metrics) {
      print_line("command ignored: " + metrics.error().to_line());
      return {};
    }
    bool rebirth = false;
    for (const sparkplug3::CommandMetric& metric : *metrics) {
      if (entity.faker.is_node() && metric.name == fake_spb::kRebirthMetric) {
        const auto* value = std::get_if<fake_spb::WrittenValue>(&metric.value);
        if (value != nullptr && std::holds_alternative<bool>(*value)) {
          rebirth |= std::get<bool>(*value);
        } else {
          print_line("write to metric " + std::string(fake_spb::kRebirthMetric) + " ignored: not a boolean");
        }
        continue;
      }
      if (auto written = write(i, metric); !written) return written;
    }
    if (!rebirth) return {};
    return rebirth_command(publish.topic);
  }

  // A valid write sets the metric for good (until the next write) and goes out at once in a
  // DATA message of its own, when DATA may go out.
  Done write(std::size_t i, const sparkplug3::CommandMetric& metric) {
    Sparkplug3Part& p = *sp3_;
    Entity& entity = entities_[i];
    std::optional<std::size_t> index;
    std::string label;
    if (metric.name) {
      index = entity.faker.metric_index(*metric.name);
      label = *metric.name;
      if (!mqtt::is_utf8_without_nul(label)) label = "(not UTF-8)";
    } else if (metric.alias) {
      index = entity.faker.metric_index_of_alias(*metric.alias);
      label = "alias " + std::to_string(*metric.alias);
    } else {
      print_line("write without name or alias ignored");
      return {};
    }
    if (!index) {
      print_line("write to unknown metric " + label + " ignored");
      return {};
    }
    const std::uint32_t datatype = entity.faker.metric_datatype(*index);
    const auto* value = std::get_if<fake_spb::WrittenValue>(&metric.value);
    if (value == nullptr || metric.is_null || (metric.datatype && *metric.datatype != datatype) ||
        !sparkplug3::fits_datatype(*value, datatype)) {
      print_line("write to metric " + label + " ignored: not a value of datatype " + std::to_string(datatype));
      return {};
    }
    entity.faker.write_value(*index, *value);
    if (p.lifecycle.phase() != Phase3::Born) return {};
    return send(entity.faker.data_topic(),
                sparkplug3::written_data(sparkplug3::utc_now_ms(), p.seq.next(), p.alias_bases[i] + *index, *value),
                entity.faker.is_node() ? "NDATA" : "DDATA");
  }

  mqtt::Client client_;
  mqtt::EventLoop loop_;
  CancellationToken token_;
  TaskSet::Carried outcomes_;
  std::unique_ptr<Sparkplug3Part> sp3_;
  // The node's share of the run's seed and scenario; null for a plain run.
  std::shared_ptr<NodeScenario> scenario_;
  // The scenario took the node away (dropped or left) until then.
  Clock::time_point away_until_{};
  // Default mode: the next accepted connection ends such an absence.
  bool returning_ = false;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds grid_;
  std::vector<Entity> entities_;
  NodeProgress progress_;
  // Tasks not yet ended.
  std::size_t alive_ = 0;
  // Default mode.
  lifecycle::DefaultSession session_;
  bool connection_ended_ = false;
  Clock::time_point pause_until_{};
  std::optional<Held> held_;
  // The next entity of the round to do what it was chosen for.
  std::size_t next_ = 0;
};

mqtt::Options with_will(mqtt::Options options, const std::shared_ptr<Will>& will) {
  options.will_for_connect = [will]() {
    const std::uint8_t bdseq = will->bdseq.next_connect();
    return std::optional(
        mqtt::LastWill{will->topic, sparkplug3::node_death(sparkplug3::utc_now_ms(), bdseq), mqtt::QoS::AtLeastOnce, false});
  };
  return options;
}

}  // namespace

void spawn_node_engine(TaskSet& tasks, const asio::any_io_executor& executor, const mqtt::Options& options,
                       const fake_spb::NodeGroup& group, const NodeSettings& settings, CancellationToken token) {
  mqtt::Options own = options;
  std::unique_ptr<Sparkplug3Part> sp3;
  if (settings.sparkplug3) {
    auto will = std::make_shared<Will>();
    will->topic = group.node->death_topic();
    own = with_will(std::move(own), will);
    sp3 = std::make_unique<Sparkplug3Part>(std::move(will), settings);
  }
  const std::size_t count = settings.sparkplug3 ? 1 : 1 + 1 + group.devices.size();
  auto link = mqtt::make_client(executor, std::move(own), kRequestQueueCapacity);
  tasks.spawn_carrier(executor, count, [&](TaskSet::Carried outcomes) {
    auto engine = std::make_unique<NodeEngine>(std::move(link), group, settings, std::move(token),
                                               std::move(sp3), std::move(outcomes));
    return NodeEngine::run(std::move(engine));
  });
}

}  // namespace radaz_ivozo::redodod
