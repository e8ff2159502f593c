#pragma once

// A first-in first-out queue on a ring of slots: pushing allocates only when a drained or
// full ring grows (std::deque allocates a block every few elements). Thousands of
// connections keep two each, so it starts empty and gives its slots back once drained.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace radaz_ivozo::mqtt {

template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  T& back() { return *slots_[(head_ + size_ - 1) & (slots_.size() - 1)]; }
  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }
  // Frees what the slot held (a payload, say) at once.
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    // Once drained, the slots go back: a node's requests come in bursts (its payloads of one
    // wake-up, or what queued while the connection was down) and its events are rare, so
    // thousands of nodes would otherwise each keep slots that are empty almost all the time,
    // for one allocation per burst.
    if (size_ == 0) {
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }
  void clear() {
    while (!empty()) pop_front();
  }

 private:
  void grow() {
    // Small at first: most rings hold a few entries at a time.
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;  // size a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace radaz_ivozo::mqtt
