// SPDX-License-Identifier: MIT
#include "runner/handover.h"

#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "statprobe/api/field_traits.h"

namespace statprobe::internal {
namespace {

// Measures the memory an outcome holds and queues the outcome for the writer. The size heldBytes
// finds, with bytesOf walking a successful response, goes both into the queue entry and into
// pendingBytes, so the two must stay the same number.
template <class T>
std::size_t bytesOf(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size();
  } else if constexpr (IsVector<T>::value) {
    std::size_t total = 0;
    // Two strings of 3 and 5 characters count 8 bytes plus two string objects.
    for (const auto& each : value) total += bytesOf(each) + sizeof each;
    return total;
  } else if constexpr (IsOptional<T>::value) {
    return value ? bytesOf(*value) : 0;
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([](const auto& held) { return bytesOf(held); }, value);
  } else if constexpr (FieldRecord<T>) {
    return std::apply([&](const auto&... fields) { return (bytesOf(value.*(fields.member)) + ... + 0); },
                      T::fields());
  } else {
    // Other types add nothing: their fixed size is already in the sizeof of the outcome or list
    // element around them.
    return 0;
  }
}

}  // namespace

void Handover::endInput() {
  inputEnded = true;
  for (InputWaiter* loop : waiting) loop->WakeForInput();
  waiting.clear();
}

void handOn(Handover& handover, Outcome&& outcome) {
  std::size_t bytes = heldBytes(outcome);
  std::unique_lock hold(handover.lock);
  for (int tries = 0;; ++tries) {
    try {
      handover.outcomes.emplace_back(std::move(outcome), bytes);
      break;
    } catch (const std::bad_alloc&) {
      if (tries == 0) {
        outcome.detection = Error::Local("out of memory");
        // Measured again, because the response just replaced no longer counts.
        bytes = heldBytes(outcome);
        continue;
      }
      // A stop drops the outcome, leaving pendingBytes and handed unchanged.
      if (handover.stopped()) return;
      handover.changed.notify_one();
      // Waiting releases the lock, which the writer needs to take outcomes; the emplace is then
      // tried again.
      handover.drained.wait_for(hold, kTickInterval);
    }
  }
  handover.pendingBytes += bytes;
  ++handover.handed;
  handover.lastActivity = std::chrono::steady_clock::now();
  // A writer not marked asleep is notified only once more than 524288 bytes wait.
  if (handover.writerAsleep || handover.pendingBytes.load() > kPendingBytes / 2) {
    handover.writerAsleep = false;
    handover.changed.notify_one();
  }
}

std::size_t heldBytes(const Outcome& outcome) {
  std::size_t bytes = sizeof outcome + outcome.target.Label.size() + outcome.target.IP.text().size();
  if (outcome.detection.ok()) {
    bytes += bytesOf(outcome.detection.value().response);
  } else {
    bytes += outcome.detection.error().text().size();
  }
  return bytes;
}

}  // namespace statprobe::internal
