// SPDX-License-Identifier: MIT
// The last N items of a stream: adding one to a full ring drops the oldest,
// so it never holds more than its capacity, however long the stream runs.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace statprobe::exporter {

template <class T>
class Ring {
 public:
  // capacity is at least 1.
  explicit Ring(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  void push(T item) {
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
    } else {
      items_[next_] = std::move(item);
    }
    next_ = (next_ + 1) % capacity_;
  }

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  // The i-th newest, 0 the newest; i < size().
  const T& newest(std::size_t i) const {
    const std::size_t n = items_.size();
    return items_[(next_ + n - 1 - i) % n];
  }

 private:
  std::size_t capacity_;
  std::vector<T> items_;
  std::size_t next_ = 0;  // where the next item goes: the oldest once full
};

}  // namespace statprobe::exporter
