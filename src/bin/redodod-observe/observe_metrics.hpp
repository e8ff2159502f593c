#pragma once

// The observer's figures on --metrics-listen, in the Prometheus conventions: counters by
// message type, gauges of what is online, latency as a summary, rule results by rule. No
// per-node labels: the number of series does not grow with the nodes observed.

#include <memory>
#include <mutex>

#include <prometheus/collectable.h>

#include "observe/observer.hpp"

namespace radaz_ivozo::redodod {

// A copy of the figures that the observer's thread refreshes and the endpoint's thread
// reads: the observer itself is never touched from another thread.
class FiguresSnapshot {
 public:
  void set(const observe::Figures& figures);
  observe::Figures get() const;

 private:
  mutable std::mutex mutex_;
  observe::Figures figures_;
};

std::shared_ptr<prometheus::Collectable> observe_collector(std::shared_ptr<const FiguresSnapshot> snapshot,
                                                           observe::Profile profile);

}  // namespace radaz_ivozo::redodod
