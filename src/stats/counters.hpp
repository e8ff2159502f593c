#pragma once

// The figures of a run (messages, metrics and bytes published, connections, rebirths, full
// queues, failed sends, skipped incoming messages), counted where they happen and summed only when someone reads them.
//
// Every thread counts into a block of its own, written by that thread alone with plain
// loads and stores: the message path writes nothing that another thread writes, so counting
// costs no locked instruction and no cache line moving between cores. A reader sums the
// blocks of every thread that ever counted (a thread's block outlives it, so totals never go
// back). Counting is off until enable() is called: a run that neither prints nor serves its
// figures pays one well-predicted branch per call.

#include <array>
#include <cstddef>
#include <cstdint>

namespace radaz_ivozo::stats {

enum class Message : std::uint8_t { NBIRTH, DBIRTH, NDATA, DDATA };
inline constexpr std::size_t kMessageTypes = 4;
// The kinds of fault a scenario injects, counted by their number; the program names them.
inline constexpr std::size_t kFaultKinds = 11;

// Turns counting on, for the rest of the process; call before the nodes start.
void enable();
bool enabled();

// A payload queued for the broker.
void published(Message type, std::size_t metrics, std::size_t bytes);
// A node's connection accepted by the broker; `first` for the node's first one.
void connected(bool first);
// A node's accepted connection lost.
void disconnected();
// A rebirth command received.
void rebirth();
// A publish that found its node's request queue full (the default mode then waits for room,
// the 3.0 mode leaves that round out).
void queue_full();
// A publish that the client refused.
void send_error();
// An incoming message too large to take, read and dropped.
void skipped();
// A fault injected by a scenario, of kind number `kind`.
void fault_injected(std::size_t kind);
// How many edge nodes this process runs; set once by the supervisor.
void set_nodes(std::uint64_t nodes);

struct Totals {
  std::array<std::uint64_t, kMessageTypes> messages{};
  std::uint64_t metrics = 0;
  std::array<std::uint64_t, kMessageTypes> metrics_by_type{};
  std::uint64_t bytes = 0;
  std::uint64_t connects = 0;
  std::uint64_t first_connects = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rebirths = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t skipped = 0;
  std::uint64_t nodes = 0;
  std::array<std::uint64_t, kFaultKinds> faults{};

  std::uint64_t all_messages() const;
  std::uint64_t all_faults() const;
  std::uint64_t births() const { return messages[0] + messages[1]; }
  // Every accepted connection after a node's first.
  std::uint64_t reconnects() const { return connects - first_connects; }
  std::uint64_t nodes_connected() const { return connects - disconnects; }
};

// The sum over every thread. Each figure is exact as of some moment during the call; the
// figures of one call may be a few counts apart from each other.
Totals totals();

}  // namespace radaz_ivozo::stats
