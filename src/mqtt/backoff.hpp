#pragma once

// Pauses between connection attempts to a broker that is away or refuses us: short at first,
// doubling up to a cap, and back to the start once a connection is accepted. Each pause is
// drawn from the upper quarter below its base, so that thousands of clients cut off at the
// same moment do not come back at the same moment, and every pause is still longer than the
// one before until the cap. Pure: the caller gives the random draw.

#include <chrono>

namespace radaz_ivozo::mqtt {

class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(std::chrono::milliseconds first = std::chrono::milliseconds(100),
                            std::chrono::milliseconds cap = std::chrono::seconds(30));

  // The pause before the next attempt, in (3/4 base, base] where base is first, 2 first,
  // 4 first, ... up to cap; `unit` is a uniform draw from [0, 1).
  std::chrono::milliseconds next(double unit);
  // After an accepted connection: the next pause is a first one again.
  void reset() { base_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds base_;
};

}  // namespace radaz_ivozo::mqtt
