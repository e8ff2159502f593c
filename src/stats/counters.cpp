/*
 * Counts statistics per thread without locks: each thread gets its own Block of counters on first
 * use, registered in a global Registry, and totals() sums all blocks under the registry's mutex.
 * Counting stays off until enable(); the node count is a separate atomic set directly.
 */
#include "stats/counters.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace radaz_ivozo::stats {

namespace {

// Flat layout of one block: a message count and a metric count per message type, then single
// counters, then one per fault kind; kCounters is the block size.
enum Counter : std::size_t {
  kMessages = 0,  // kMessageTypes of them
  kMetrics = kMessageTypes,  // kMessageTypes of them
  kBytes = kMetrics + kMessageTypes,
  kConnects,
  kFirstConnects,
  kDisconnects,
  kRebirths,
  kQueueFull,
  kSendErrors,
  kSkipped,
  kFaults,  // kFaultKinds of them
  kCounters = kFaults + kFaultKinds
};

// Written by its thread alone; relaxed atomics only so that a reader's loads are defined.
// Aligned so that two threads' blocks never share a cache line.
struct alignas(64) Block {
  // Blocks of exited threads stay registered, so their counts remain in the totals.
  std::array<std::atomic<std::uint64_t>, kCounters> values{};
};

class Registry {
 public:
  Block& add() {
    std::lock_guard lock(mutex_);
    // A deque keeps earlier elements in place on emplace_back, so each thread's cached reference
    // stays valid.
    return blocks_.emplace_back();
  }
  // Loads are relaxed and blocks are read one after another, so a sum taken while threads count
  // may mix moments.
  Totals sum() {
    std::lock_guard lock(mutex_);
    std::array<std::uint64_t, kCounters> sums{};
    for (const Block& block : blocks_) {
      for (std::size_t i = 0; i < kCounters; ++i) sums[i] += block.values[i].load(std::memory_order_relaxed);
    }
    Totals t;
    for (std::size_t i = 0; i < kMessageTypes; ++i) t.messages[i] = sums[kMessages + i];
    for (std::size_t i = 0; i < kMessageTypes; ++i) {
      t.metrics_by_type[i] = sums[kMetrics + i];
      t.metrics += t.metrics_by_type[i];
    }
    t.bytes = sums[kBytes];
    t.connects = sums[kConnects];
    t.first_connects = sums[kFirstConnects];
    t.disconnects = sums[kDisconnects];
    t.rebirths = sums[kRebirths];
    t.queue_full = sums[kQueueFull];
    t.send_errors = sums[kSendErrors];
    t.skipped = sums[kSkipped];
    for (std::size_t i = 0; i < kFaultKinds; ++i) t.faults[i] = sums[kFaults + i];
    return t;
  }

 private:
  std::mutex mutex_;
  std::deque<Block> blocks_;  // a deque: blocks never move
};

// Never destroyed: worker threads may still count while the process exits.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

std::atomic<bool> on{false};
std::atomic<std::uint64_t> node_count{0};

Block& own_block() {
  // Initialised once per thread: its first count registers the block, and later calls reuse the
  // pointer.
  thread_local Block* block = &registry().add();
  return *block;
}

// A plain read-add-write: no other thread writes this block.
void add(Block& block, std::size_t counter, std::uint64_t n) {
  std::atomic<std::uint64_t>& value = block.values[counter];
  // Load then store instead of fetch_add: with a single writer no update is lost, and a reader
  // sees either the old or the new value.
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
void add(std::size_t counter, std::uint64_t n) { add(own_block(), counter, n); }

}  // namespace

void enable() { on.store(true, std::memory_order_relaxed); }
bool enabled() { return on.load(std::memory_order_relaxed); }

void published(Message type, std::size_t metrics, std::size_t bytes) {
  if (!enabled()) return;
  Block& block = own_block();
  add(block, kMessages + static_cast<std::size_t>(type), 1);
  add(block, kMetrics + static_cast<std::size_t>(type), metrics);
  add(block, kBytes, bytes);
}

void connected(bool first) {
  if (!enabled()) return;
  add(kConnects, 1);
  if (first) add(kFirstConnects, 1);
}

void disconnected() {
  if (enabled()) add(kDisconnects, 1);
}
void rebirth() {
  if (enabled()) add(kRebirths, 1);
}
void queue_full() {
  if (enabled()) add(kQueueFull, 1);
}
void send_error() {
  if (enabled()) add(kSendErrors, 1);
}
void skipped() {
  if (enabled()) add(kSkipped, 1);
}
void fault_injected(std::size_t kind) {
  // A kind outside the fault range is dropped, not counted elsewhere.
  if (enabled() && kind < kFaultKinds) add(kFaults + kind, 1);
}
// Not gated by enable: the node count is kept whether or not counting is on.
void set_nodes(std::uint64_t nodes) { node_count.store(nodes, std::memory_order_relaxed); }

std::uint64_t Totals::all_faults() const {
  std::uint64_t sum = 0;
  for (std::uint64_t f : faults) sum += f;
  return sum;
}

std::uint64_t Totals::all_messages() const {
  std::uint64_t sum = 0;
  for (std::uint64_t m : messages) sum += m;
  return sum;
}

Totals totals() {
  Totals t = registry().sum();
  t.nodes = node_count.load(std::memory_order_relaxed);
  return t;
}

}  // namespace radaz_ivozo::stats
