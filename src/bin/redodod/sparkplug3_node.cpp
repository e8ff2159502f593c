#include "sparkplug3_node.hpp"

#include <chrono>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/output.hpp"
#include "lib/random.hpp"
#include "lib/timer_grid.hpp"
#include "lifecycle/sparkplug3.hpp"
#include "mqtt/backoff.hpp"
#include "sparkplug3/command.hpp"
#include "sparkplug3/payloads.hpp"
#include "node_progress.hpp"

namespace radaz_ivozo::redodod {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lifecycle::Action;
using Phase = lifecycle::Sparkplug3Lifecycle::Phase;
using Done = std::expected<void, Error>;

// From the signal to the DISCONNECT on the wire, at most; then the will speaks for the node.
constexpr auto kStopBound = 2s;
// Rebirth commands closer together than this are served by one birth block.
constexpr auto kRebirthSpacing = 1s;
// After the primary host went offline: the first attempt comes within this, not at once, so
// that a whole fleet does not reconnect in the same instant.
constexpr std::uint64_t kLeaveJitterMs = 1'000;

// The will of the next CONNECT: built by the client right before it sends the CONNECT, so
// that bdSeq goes up by one per CONNECT and never for an attempt that did not get that far.
struct Will {
  std::string topic;
  sparkplug3::BirthDeathSequence bdseq;
};

// One reporting entity: the node itself (first) or one of its devices.
// Topics are made for each message, as the report engine makes them: the client keeps a copy
// of its own, and a node of thousands of devices would keep three strings per device.
struct Entity {
  explicit Entity(fake_spb::NodeDeviceFaker f) : faker(std::move(f)) {}
  fake_spb::NodeDeviceFaker faker;
  std::uint64_t alias_base = 0;
};

class Node {
 public:
  Node(std::shared_ptr<Will> will, std::pair<mqtt::Client, mqtt::EventLoop> link, fake_spb::NodeGroup group,
       Sparkplug3Settings settings, CancellationToken token, const asio::any_io_executor& executor)
      : will_(std::move(will)),
        settings_(std::move(settings)),
        token_(std::move(token)),
        client_(std::move(link.first)),
        loop_(std::move(link.second)),
        pause_timer_(std::make_shared<asio::steady_timer>(executor)),
        lifecycle_(settings_.primary_host ? 3 : 2, settings_.primary_host.has_value(), kRebirthSpacing),
        interval_(settings_.report_interval.to_chrono()),
        grid_(timer_grid_for(interval_)) {
    // One alias space for the node: its own metrics first, then each device's, in file order.
    std::uint64_t next_alias = 0;
    auto add = [&](fake_spb::NodeDeviceFaker faker) {
      Entity entity(std::move(faker));
      entity.faker.assign_aliases(next_alias);
      entity.alias_base = next_alias;
      next_alias += entity.faker.metrics().size();
      entities_.push_back(std::move(entity));
    };
    add(std::move(*group.node));
    for (auto& device : group.devices) add(std::move(device));
    const fake_spb::NodeDeviceFaker& node = entities_.front().faker;
    const std::string prefix = "spBv1.0/" + node.group_id() + "/";
    ncmd_topic_ = node.ncmd_topic();
    dcmd_prefix_ = prefix + "DCMD/" + node.node_id() + "/";
    if (settings_.primary_host) state_topic_ = "spBv1.0/STATE/" + *settings_.primary_host;
    // The stop cuts a reconnection pause short. One wait for the node's life, holding the
    // timer weakly: an ended node is simply not found.
    token_.cancelled(asio::bind_executor(executor, [weak = std::weak_ptr<asio::steady_timer>(pause_timer_)](std::error_code ec) {
      if (ec) return;
      if (auto timer = weak.lock()) timer->cancel();
    }));
  }

  static asio::awaitable<Done> start(mqtt::Options options, fake_spb::NodeGroup group, Sparkplug3Settings settings,
                                     CancellationToken token) {
    auto executor = co_await asio::this_coro::executor;
    auto will = std::make_shared<Will>();
    will->topic = group.node->death_topic();
    options = with_will(std::move(options), will);
    auto link = mqtt::make_client(executor, std::move(options), kRequestQueueCapacity);
    auto node = std::make_unique<Node>(std::move(will), std::move(link), std::move(group), std::move(settings),
                                       std::move(token), executor);
    co_return co_await node->run();
  }

 private:
  static mqtt::Options with_will(mqtt::Options options, const std::shared_ptr<Will>& will) {
    options.will_for_connect = [will]() {
      const std::uint8_t bdseq = will->bdseq.next_connect();
      return std::optional(
          mqtt::LastWill{will->topic, sparkplug3::node_death(sparkplug3::utc_now_ms(), bdseq), mqtt::QoS::AtLeastOnce, false});
    };
    return options;
  }

  asio::awaitable<Done> run() {
    lifecycle_.start();
    for (;;) {
      switch (lifecycle_.phase()) {
        case Phase::Stopped:
          co_return Done{};
        case Phase::Disconnected: {
          if (token_.is_cancelled()) co_return Done{};
          pause_timer_->expires_after(pause_length_);
          co_await pause_timer_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          if (token_.is_cancelled()) co_return Done{};
          lifecycle_.pause_over();
          continue;
        }
        case Phase::Stopping: {
          // The last exchanges: wait for the DISCONNECT to be written and the connection to
          // end, within the bound; whatever else arrives no longer matters.
          auto polled = co_await loop_.poll_before(stop_deadline_);
          if (!polled || !*polled) co_return Done{};
          continue;
        }
        default:
          break;
      }
      auto polled = co_await loop_.poll_until(token_, deadline());
      Done done;
      if (!polled) {
        done = token_.is_cancelled() ? stop() : on_deadline();
      } else if (!*polled) {
        progress_.connection_lost(polled->error());
        done = act(lifecycle_.connection_lost());
      } else {
        done = handle(**polled);
      }
      if (!done) co_return done;
    }
  }

  Clock::time_point deadline() const {
    if (lifecycle_.phase() == Phase::Born) return next_data_;
    if (lifecycle_.phase() == Phase::RebirthHeld) return lifecycle_.rebirth_allowed_at();
    return Clock::time_point::max();
  }

  Done on_deadline() {
    const auto now = Clock::now();
    if (lifecycle_.phase() == Phase::RebirthHeld) return act(lifecycle_.rebirth_due(now));
    if (lifecycle_.phase() == Phase::Born && now >= next_data_) {
      next_data_ = round_up_to_grid(now + interval_, grid_);
      return act(lifecycle_.data_due());
    }
    return {};
  }

  Done stop() {
    stop_deadline_ = Clock::now() + kStopBound;
    return act(lifecycle_.stop());
  }

  Done act(Action action) {
    switch (action) {
      case Action::Subscribe: return subscribe();
      case Action::AnnounceWait:
        print_line("waiting for primary host " + *settings_.primary_host);
        return {};
      case Action::PublishBirths: return publish_births();
      case Action::PublishData: return publish_data();
      case Action::Leave:
        print_line("primary host " + *settings_.primary_host + " offline, leaving session");
        return leave();
      case Action::Reconnect:
        client_.discard_queued();
        return reconnect_in(backoff_.next(random_unit<double>()));
      case Action::ReconnectSoon:
        client_.discard_queued();
        return reconnect_in(std::chrono::milliseconds(random_below(kLeaveJitterMs + 1)));
      case Action::StopBorn: {
        const auto now = sparkplug3::utc_now_ms();
        for (std::size_t i = 1; i < entities_.size(); ++i) {
          if (auto sent = send(entities_[i].faker.death_topic(), sparkplug3::device_death(now, seq_.next()), "DDEATH"); !sent)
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
    pause_length_ = pause;
    print_line("reconnect in " + std::to_string(pause.count()) + " ms");
    return {};
  }

  Done subscribe() {
    pending_subscriptions_.clear();
    auto add = [&](const std::string& filter, std::uint8_t retain_handling) -> Done {
      // Commands left retained by some sender are not for this session: Retain Handling 2.
      auto subscribed = client_.subscribe(filter, mqtt::QoS::AtLeastOnce, retain_handling);
      if (!subscribed) return std::unexpected(Error("subscribe error", std::move(subscribed).error()));
      pending_subscriptions_.push_back(filter);
      return {};
    };
    if (auto done = add(ncmd_topic_, 2); !done) return done;
    if (auto done = add(dcmd_prefix_ + "+", 2); !done) return done;
    if (settings_.primary_host) return add(state_topic_, 0);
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
    const bool node = entity.faker.is_node();
    NodeProgress::published(entity.faker, birth, payload.size());
    return send(birth ? entity.faker.birth_topic() : entity.faker.data_topic(), std::move(payload),
                node ? (birth ? "NBIRTH" : "NDATA") : (birth ? "DBIRTH" : "DDATA"));
  }

  // NDEATH, then DISCONNECT with the will: the host learns of the end at once, explicitly.
  Done leave() {
    if (auto sent = send(will_->topic, sparkplug3::node_death(sparkplug3::utc_now_ms(), will_->bdseq.current()), "NDEATH");
        !sent)
      return sent;
    if (auto disconnected = client_.disconnect(mqtt::ReasonCode::DisconnectWithWillMessage); !disconnected)
      return std::unexpected(Error("disconnect error", std::move(disconnected).error()));
    return {};
  }

  // NBIRTH then every DBIRTH, queued in one go: nothing of this node can come between them.
  Done publish_births() {
    const auto now = sparkplug3::utc_now_ms();
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      Entity& entity = entities_[i];
      const std::uint8_t seq = i == 0 ? seq_.birth() : seq_.next();
      name_lines_.clear();
      auto payload = entity.faker.birth_payload_at(now, seq, will_->bdseq.current(), name_lines_);
      if (!payload) return std::unexpected(Error("build birth payload error", payload.error().to_error()));
      print_lines(name_lines_);
      if (auto sent = send_counted(entity, true, std::move(*payload)); !sent) return sent;
    }
    next_data_ = round_up_to_grid(Clock::now() + interval_, grid_);
    return {};
  }

  Done publish_data() {
    // A broker that does not keep up: this round is left out rather than queued without
    // bound (no seq is spent on it, so the host sees no gap).
    if (client_.queued_publishes() >= kRequestQueueCapacity + entities_.size()) {
      NodeProgress::queue_full();
      return {};
    }
    const auto now = sparkplug3::utc_now_ms();
    for (Entity& entity : entities_) {
      auto payload = entity.faker.data_payload_at(now, seq_.next());
      if (!payload) return std::unexpected(Error("build data payload error", payload.error().to_error()));
      if (auto sent = send_counted(entity, false, std::move(*payload)); !sent) return sent;
    }
    return {};
  }

  Done handle(const mqtt::Incoming& event) {
    if (const auto* connack = incoming<mqtt::ConnAck>(event)) {
      if (connack->reason_code != mqtt::ReasonCode::Success) {
        print_line(std::string("connect error: ") + mqtt::reason_code_name(connack->reason_code));
        return act(lifecycle_.connack(false));
      }
      progress_.connection_accepted(true);
      backoff_.reset();
      return act(lifecycle_.connack(true));
    }
    if (const auto* suback = incoming<mqtt::SubAck>(event)) {
      std::string filter;
      if (!pending_subscriptions_.empty()) {
        filter = std::move(pending_subscriptions_.front());
        pending_subscriptions_.pop_front();
      }
      progress_.subscribed(filter, suback->reason_codes.front(), true);
      return act(lifecycle_.suback(Clock::now()));
    }
    if (const auto* publish = incoming<mqtt::Publish>(event)) return on_publish(*publish);
    if (const auto* skipped = incoming<mqtt::SkippedPublish>(event)) on_skipped(*skipped);
    return {};
  }

  // A command or STATE that could not be read cannot be acted on: it is only told.
  static void on_skipped(const mqtt::SkippedPublish& skipped) { NodeProgress::skipped(skipped); }

  Done on_publish(const mqtt::Publish& publish) {
    if (!state_topic_.empty() && publish.topic == state_topic_) return on_state(publish.payload);
    if (publish.topic == ncmd_topic_) return on_command(entities_.front(), publish.payload);
    if (publish.topic.starts_with(dcmd_prefix_)) {
      const std::string_view device = std::string_view(publish.topic).substr(dcmd_prefix_.size());
      for (std::size_t i = 1; i < entities_.size(); ++i) {
        if (*entities_[i].faker.device_id() == device) return on_command(entities_[i], publish.payload);
      }
      if (mqtt::is_utf8_without_nul(device)) print_line("command for unknown device " + std::string(device) + " ignored");
      return {};
    }
    if (mqtt::is_utf8_without_nul(publish.topic)) print_line("message on unexpected topic " + publish.topic + " ignored");
    return {};
  }

  Done on_state(const mqtt::Bytes& payload) {
    const std::string& host = *settings_.primary_host;
    auto state = sparkplug3::parse_host_state(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!state) {
      print_line("STATE of primary host " + host + " ignored: " + state.error().to_line());
      return {};
    }
    if (!settings_.host_clock->accept(state->timestamp)) {
      print_line("stale STATE of primary host " + host + " ignored");
      return {};
    }
    const Action action = lifecycle_.host_state(state->online, Clock::now());
    if (action != Action::Leave) print_line("primary host " + host + (state->online ? " online" : " offline"));
    return act(action);
  }

  Done on_command(Entity& entity, const mqtt::Bytes& payload) {
    auto metrics = sparkplug3::decode_command(payload);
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
      if (auto written = write(entity, metric); !written) return written;
    }
    if (!rebirth) return {};
    print_line("rebirth requested");
    NodeProgress::rebirth();
    return act(lifecycle_.rebirth_requested(Clock::now()));
  }

  // A valid write sets the metric for good (until the next write) and goes out at once in a
  // DATA message of its own, when DATA may go out.
  Done write(Entity& entity, const sparkplug3::CommandMetric& metric) {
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
    if (lifecycle_.phase() != Phase::Born) return {};
    return send(entity.faker.data_topic(),
                sparkplug3::written_data(sparkplug3::utc_now_ms(), seq_.next(), entity.alias_base + *index, *value),
                entity.faker.is_node() ? "NDATA" : "DDATA");
  }

  std::shared_ptr<Will> will_;
  Sparkplug3Settings settings_;
  CancellationToken token_;
  mqtt::Client client_;
  mqtt::EventLoop loop_;
  std::shared_ptr<asio::steady_timer> pause_timer_;  // the pause before a reconnection
  std::chrono::milliseconds pause_length_{0};
  lifecycle::Sparkplug3Lifecycle lifecycle_;
  sparkplug3::MessageSequence seq_;
  mqtt::ReconnectBackoff backoff_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds grid_;
  std::vector<Entity> entities_;
  std::string name_lines_;  // of the birth being published, kept for its capacity
  std::string ncmd_topic_;
  std::string dcmd_prefix_;
  std::string state_topic_;
  std::deque<std::string> pending_subscriptions_;
  Clock::time_point next_data_{};
  Clock::time_point stop_deadline_{};
  NodeProgress progress_;
};

}  // namespace

asio::awaitable<Done> run_sparkplug3_node(mqtt::Options options, fake_spb::NodeGroup group, Sparkplug3Settings settings,
                                          CancellationToken token) {
  return Node::start(std::move(options), std::move(group), std::move(settings), std::move(token));
}

}  // namespace radaz_ivozo::redodod
