#pragma once

// How a test waits for what it cannot be told of (a file, a process's state, a count kept
// elsewhere): it looks again every `step` until `done` holds, for at most `timeout`. This
// is the only place a test sleeps while waiting.

#include <chrono>
#include <thread>

namespace radaz_ivozo::test_support {

template <typename Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // One last look at the deadline: on a loaded machine the sleep may overrun it.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace radaz_ivozo::test_support
