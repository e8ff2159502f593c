/*
 * Runs the observer. It connects to the broker over MQTT, subscribes to the Sparkplug topics and
 * feeds each message received to the observer until a signal, the set duration or a refused
 * subscription ends the run. run_observer builds the optional report record, the optional metrics
 * endpoint and the client, then runs the signal waiter and observe_loop on one io_context thread.
 * Both share a CancellationToken, and the loop reports back through the Run struct. The loop also
 * takes report samples, refreshes the endpoint's snapshot and writes interval lines, each on its
 * own deadline, and the final summary, JSON file and exit status come from the last figures.
 */
#include "observe_run.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "connection_settings.hpp"
#include "fake_spb/topic.hpp"
#include "lib/cancellation.hpp"
#include "mqtt/backoff.hpp"
#include "mqtt/client.hpp"
#include "observe/observer.hpp"
#include "observe/summary.hpp"
#include "observe_metrics.hpp"
#include "observe_record.hpp"
#include "signal/signal.hpp"
#include "stats/figures.hpp"
#include "stats/metrics_endpoint.hpp"

namespace radaz_ivozo::redodod {

namespace {

using Clock = std::chrono::steady_clock;

// Births of tens of thousands of metrics fit; the announced limit makes the broker drop a
// larger message rather than send it, and bounds what one decode may take.
constexpr std::uint32_t kMaximumPacket = 4u << 20;
// A busy broker sends one subscriber far more than a node hears: read in large pieces.
constexpr std::size_t kReadChunk = 64 * 1024;

// Progress (connected, subscribed) goes to standard output, figures to standard error.
void write_stdout(const std::string& text) {
  // Flushed at once, so each line appears when it happens even when stdout is a pipe and so fully
  // buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// With --share each filter becomes "$share/<share>/<filter>", an MQTT shared subscription, for
// which the broker splits the messages among the group's members rather than copying them to each.
std::vector<std::string> filters(const ObserveArgs& args) {
  std::vector<std::string> out;
  // Without groups, one filter covers the whole namespace. With groups, there is one filter per
  // group, and the STATE filter is added on its own.
  if (args.groups.empty()) {
    out.push_back(fake_spb::topic::namespace_filter());  // STATE included
  } else {
    for (const std::string& group : args.groups) out.push_back(fake_spb::topic::group_filter(group));
    out.push_back(fake_spb::topic::state_filter());
  }
  if (args.share) {
    for (std::string& filter : out) filter = "$share/" + *args.share + "/" + filter;
  }
  return out;
}

// The arrival time stamped on each message, in microseconds of the system clock since the epoch.
// This is the clock comparable with payload timestamps; the steady clock is not.
std::int64_t utc_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How stale the endpoint's figures may be: well under any scrape interval.
constexpr auto kSnapshotInterval = std::chrono::milliseconds(500);

struct Run {
  const ObserveArgs& args;
  observe::Observer observer;
  std::shared_ptr<FiguresSnapshot> snapshot;  // with --metrics-listen only
  ObserveRecord* record;                       // with --report only
  bool connected_once = false;
  bool refused = false;  // a subscription the broker will not give
  double seconds = 0;
};

// Loops until stop is cancelled or the duration ends. Each turn waits for an event no later than
// the nearest deadline, does whatever timed work is due, then handles the event, if there is one.
// Connection errors are retried after a jittered pause, and the subscriptions are sent again on
// each successful CONNACK.
asio::awaitable<void> observe_loop(Run& run, mqtt::Client client, mqtt::EventLoop loop, CancellationToken stop) {
  const auto executor = co_await asio::this_coro::executor;
  const std::vector<std::string> subscriptions = filters(run.args);
  const Clock::time_point start = Clock::now();
  // Without a duration, the end is time_point::max, which the wake computation never picks over
  // another deadline.
  const Clock::time_point end =
      run.args.duration ? start + std::chrono::duration_cast<Clock::duration>(run.args.duration->to_chrono())
                        : Clock::time_point::max();
  const auto interval = run.args.stats_interval
                            ? std::chrono::duration_cast<Clock::duration>(run.args.stats_interval->to_chrono())
                            : Clock::duration::max();
  Clock::time_point next_stats = run.args.stats_interval ? start + interval : Clock::time_point::max();
  Clock::time_point next_snapshot = run.snapshot ? start + kSnapshotInterval : Clock::time_point::max();
  // A lambda, read each turn, because every sample moves the record's due time.
  const auto next_sample = [&] { return run.record ? run.record->next_due() : Clock::time_point::max(); };
  observe::Figures last = run.observer.figures();
  Clock::time_point last_at = start;
  mqtt::ReconnectBackoff backoff(std::chrono::milliseconds(100), std::chrono::seconds(2));
  // Seeded with the process id, so observers started together draw different waits.
  std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
  asio::steady_timer pause(executor);
  std::size_t acknowledged = 0;  // SUBACKs of this connection: they come in the order asked

  while (!stop.is_cancelled()) {
    // The earliest of the four deadlines. One that is switched off is max and never wins.
    const Clock::time_point wake = std::min(std::min(end, next_stats), std::min(next_snapshot, next_sample()));
    auto polled = co_await loop.poll_until(stop, wake);
    const Clock::time_point now = Clock::now();
    // Called every turn; sample itself returns at once unless a tick is due.
    if (run.record) run.record->sample(run.observer.figures(), now);
    if (now >= next_snapshot) {
      run.snapshot->set(run.observer.figures());
      // Measured from now rather than from the deadline, so a late turn delays the next refresh
      // instead of bunching two together.
      next_snapshot = now + kSnapshotInterval;
    }
    if (now >= next_stats) {
      const observe::Figures figures = run.observer.figures();
      const double elapsed = std::chrono::duration<double>(now - last_at).count();
      write_stderr(observe::interval_line(figures, last, elapsed,
                                          std::chrono::duration_cast<std::chrono::seconds>(now - start)) +
                   "\n");
      last = figures;
      // The loop after this advances by whole intervals past now, keeping the schedule anchored on
      // start: with 10 s intervals and a turn at 35 s, next_stats goes from 10 to 40. The line
      // written above still divides by the true time since last_at.
      last_at = now;
      while (next_stats <= now) next_stats += interval;
    }
    // No event: the wait reached its wake time or stop was cancelled, which the loop condition
    // checks.
    if (!polled) {
      if (now >= end) break;
      continue;
    }
    // A connection error. backoff, built with 100 ms and 2 s, gives the wait from a random draw in
    // [0, 1), and reset() on the next successful CONNACK starts it over.
    if (!*polled) {
      write_stderr("connection error: " + polled->error().to_line() + "\n");
      pause.expires_after(backoff.next(std::uniform_real_distribution<double>(0, 1)(jitter)));
      // as_tuple hands back the timer's error code instead of throwing it, so an interrupted wait
      // simply goes round again.
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (auto* publish = std::get_if<mqtt::Publish>(&**polled)) {
      // Each message is stamped with its arrival on the system clock as it is handed to the
      // observer.
      run.observer.observe({publish->topic, publish->payload, static_cast<std::uint8_t>(publish->qos), publish->retain,
                            utc_microseconds()});
    } else if (auto* skipped = std::get_if<mqtt::SkippedPublish>(&**polled)) {
      // The broker was told the limit and should have dropped it: say so, it is not counted.
      write_stderr("message on " + skipped->publish.topic + " skipped: " + stats::grouped(skipped->packet_size) +
                   " bytes, over the limit of " + stats::grouped(skipped->limit) + "\n");
    } else if (auto* ack = std::get_if<mqtt::ConnAck>(&**polled)) {
      if (ack->reason_code != mqtt::ReasonCode::Success) continue;  // the error follows
      backoff.reset();
      write_stdout("connected to " + run.args.broker_host + ":" +
                   std::to_string(run.args.broker_port) + "\n");
      run.connected_once = true;
      // A new connection counts its SUBACKs from zero, since every filter is requested anew below.
      acknowledged = 0;
      for (const std::string& filter : subscriptions) {
        // Each filter goes in its own SUBSCRIBE, which is why a SUBACK is read for its first
        // reason code only.
        auto queued = client.subscribe(filter, mqtt::QoS::AtLeastOnce, 0, true);
        if (!queued) write_stderr("subscribe error: " + queued.error().to_line() + "\n");
      }
    } else if (auto* suback = std::get_if<mqtt::SubAck>(&**polled)) {
      // SUBACKs arrive in the order of the requests, so the count finds the filter. subscriptions
      // is never empty, and min keeps an extra SUBACK on the last filter instead of past the end.
      const std::string& filter = subscriptions[std::min(acknowledged++, subscriptions.size() - 1)];
      const mqtt::ReasonCode code = suback->reason_codes.front();
      // Reason codes up to GrantedQoS2 are grants whose value is the QoS granted. Anything above
      // is a refusal, which ends the run with status 1.
      if (code <= mqtt::ReasonCode::GrantedQoS2) {
        write_stdout("subscribed to " + filter + ", qos " + std::to_string(std::to_underlying(code)) + "\n");
      } else {
        write_stderr("subscription to " + filter + " refused: " + mqtt::reason_code_name(code) + "\n");
        run.refused = true;
        stop.cancel();
      }
    }
  }
  // Taken before the disconnect, so the run's length does not include the wait to leave.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Leave politely; a broker that is away costs the wait at most.
  if (client.disconnect(mqtt::ReasonCode::Success)) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    // Drains events until poll_before yields nothing or an error, at most until the deadline, so
    // the DISCONNECT gets a chance to go out.
    while (auto polled = co_await loop.poll_before(deadline)) {
      if (!*polled) break;
    }
  }
}

}  // namespace

// Sets up and runs one observation and returns the exit status. It is 0 on success and 1 when the
// run or a file failed. It is 3 when failing on MUST violations was asked for and at least one
// occurred.
int run_observer(const ObserveArgs& args, const std::vector<std::string>& command_line) {
  const Clock::time_point started = Clock::now();
  std::unique_ptr<ObserveRecord> record;
  if (args.report) {
    std::vector<std::vector<std::string>> about = {
        {"broker", args.broker_host + ":" + std::to_string(args.broker_port) + (args.tls ? " (TLS)" : "")},
        {"subscriptions", [&] {
           std::string joined;
           for (const std::string& filter : filters(args)) joined += (joined.empty() ? "" : ", ") + filter;
           return joined;
         }()},
        {"profile", args.profile == observe::Profile::Sparkplug3 ? "sparkplug3" : "default"}};
    record = std::make_unique<ObserveRecord>(std::move(*args.report), command_line, args.profile, std::move(about),
                                             started);
  }
  observe::Settings observe_settings;
  observe_settings.profile = args.profile;
  // Off with a shared subscription, where this observer receives only the broker's share of the
  // messages.
  observe_settings.node_checks = !args.share;
  Run run{args, observe::Observer(observe_settings), nullptr, record.get()};
  // Every way out: the error line, and the page (which tells the error too) when asked for.
  auto end_with = [&](int status, const Error* error) {
    if (error) write_stderr("Error: " + error->report() + "\n");
    if (record) {
      auto written = record->finish(run.observer.figures(), Clock::now(), error);
      if (!written) {
        write_stderr("Error: " + written.error().report() + "\n");
        // A failed page turns a 0 into 1 but keeps any status already set, such as 3.
        if (status == 0) status = 1;
      }
    }
    return status;
  };

  auto settings = ConnectionSettings::load(args);
  if (!settings) return end_with(1, &settings.error());
  // One thread runs the loop, the signal waiter and the client, so Run is touched only from it.
  // The snapshot has its own mutex for the endpoint.
  asio::io_context io(1);
  if (auto prepared = signal::prepare_termination_wait(io.get_executor()); !prepared) return end_with(1, &prepared.error());
  mqtt::Options options;
  // The process id keeps observers on one host from sharing a client id, which a broker would
  // treat as one session.
  options.client_id = "redodod-observe-" + std::to_string(::getpid());
  options.host = args.broker_host;
  options.port = args.broker_port;
  options.maximum_packet_size = kMaximumPacket;
  options.read_chunk = kReadChunk;
  settings->apply(0, options);
  auto [client, loop] = mqtt::make_client(io.get_executor(), std::move(options), 1024);

  std::unique_ptr<stats::MetricsEndpoint> endpoint;
  if (args.metrics_listen) {
    // Made before the endpoint starts, so the first scrape finds an empty snapshot rather than
    // none.
    run.snapshot = std::make_shared<FiguresSnapshot>();
    auto endpoint_started = stats::MetricsEndpoint::start(args.metrics_listen->address, args.metrics_listen->port,
                                                          observe_collector(run.snapshot, args.profile));
    if (!endpoint_started) {
      const Error error("metrics endpoint error", std::move(endpoint_started).error());
      return end_with(1, &error);
    }
    endpoint = std::move(*endpoint_started);
  }
  CancellationToken stop;
  asio::co_spawn(
      io,
      [stop]() -> asio::awaitable<void> {
        auto signal = co_await signal::wait_termination();
        if (signal) write_stderr(std::string(signal::received_line(*signal)) + "\n");
        stop.cancel();
      },
      asio::detached);
  bool done = false;
  // The loop's completion stops io, which ends the signal waiter too. An exception from the loop
  // is thrown out of io.run.
  asio::co_spawn(io, observe_loop(run, std::move(client), std::move(loop), stop), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // io.run returned before the loop finished. There is no error to report, only the status.
  if (!done) return end_with(1, nullptr);

  run.observer.finish();
  const observe::Figures& figures = run.observer.figures();
  // The final figures, taken after finish, for any scrape still made before return.
  if (run.snapshot) run.snapshot->set(figures);
  write_stderr(observe::summary(figures, args.profile, run.seconds));
  settings->finish_error_report();
  int status = 0;
  std::optional<Error> failure;
  if (args.json) {
    // Whole or not at all: a script that reads the summary never finds half of it, and a
    // failed write leaves the previous run's file alone.
    auto file = run_report::PendingFile::create(*args.json);
    // A file that could not be created becomes the same kind of unexpected string, so one check
    // covers both failures.
    auto written = file ? file->commit(observe::json(figures, args.profile, run.seconds))
                        : std::expected<void, std::string>(std::unexpected(file.error()));
    if (!written) {
      failure = Error("write JSON summary error: " + args.json->string() + ": " + written.error());
      status = 1;
    }
  }
  // These failures replace a JSON write error as the message; every one of them gives status 1.
  if (!run.connected_once) {
    failure = Error("never connected to " + args.broker_host + ":" + std::to_string(args.broker_port));
    status = 1;
  } else if (run.refused) {
    failure = Error("a subscription was refused");
    status = 1;
  }
  // Applies only when nothing else failed, so a MUST violation gives 3 but never overrides a 1.
  if (status == 0 && args.fail_on_violation && figures.violations(true) > 0) status = 3;
  return end_with(status, failure ? &*failure : nullptr);
}

}  // namespace radaz_ivozo::redodod
