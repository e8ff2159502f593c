/*
 * Computes reconnect pauses: each call doubles the base up to cap for the next one, and returns
 * the current base minus up to a quarter of it, as the caller's draw decides.
 */
#include "mqtt/backoff.hpp"

#include <algorithm>

namespace radaz_ivozo::mqtt {

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : first_(std::max(first, std::chrono::milliseconds(1))), cap_(std::max(cap, first_)), base_(first_) {}

std::chrono::milliseconds ReconnectBackoff::next(double unit) {
  const std::chrono::milliseconds base = base_;
  base_ = std::min(base_ * 2, cap_);
  const double u = std::clamp(unit, 0.0, 1.0);
  // With base 800 ms and unit 0.5 the cut is 100 ms, so the pause is 700 ms.
  const auto cut = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * u / 4);
  return base - std::chrono::milliseconds(cut);
}

}  // namespace radaz_ivozo::mqtt
