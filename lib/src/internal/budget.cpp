// SPDX-License-Identifier: MIT
#include "internal/budget.h"

#include <algorithm>

namespace statprobe::internal {
namespace {

// The loop keeps up when a turn takes no longer than this share of the time
// limit, within these bounds.
constexpr int kLagShare = 8;
constexpr Duration kLeastLag = std::chrono::microseconds(200);
constexpr Duration kMostLag = std::chrono::milliseconds(10);
// Late replies are over after this many limits, and never sooner than kLeastQuiet.
constexpr int64_t kQuietLimits = 2;
constexpr Duration kLeastQuiet = std::chrono::milliseconds(100);
// A dial short of a descriptor looks this many times a limit, within these bounds.
constexpr int kDescriptorLooks = 50;
constexpr Duration kLeastDescriptorLook = std::chrono::milliseconds(1);
constexpr Duration kMostDescriptorLook = std::chrono::milliseconds(10);

}  // namespace

Clock::time_point saturatingAdd(Clock::time_point now, Duration limit) {
  const auto headroom = Clock::time_point::max() - now;
  if (limit >= headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

Duration saturatingTimes(Duration limit, int64_t factor) {
  if (limit <= Duration::zero() || factor <= 0) return Duration::zero();
  if (limit > Duration::max() / factor) return Duration::max();
  return limit * factor;
}

Clock::time_point Budget::OperationDeadline(Clock::time_point now) const {
  if (ZeroLimit()) return deadline_;
  return std::min(saturatingAdd(now, limit_), deadline_);
}

Duration Budget::AttemptBound() const {
  if (ZeroLimit()) return Duration::max();
  const Duration perTry = saturatingTimes(limit_, kAttemptBound);
  return saturatingTimes(perTry, static_cast<int64_t>(retries_) + 1);
}

Clock::time_point Budget::AttemptCap(Clock::time_point started) const {
  return std::min(deadline_, saturatingAdd(started, AttemptBound()));
}

Clock::time_point Budget::Overrun() const { return saturatingAdd(deadline_, LagLimit()); }

Duration Budget::LagLimit() const { return std::clamp(limit_ / kLagShare, kLeastLag, kMostLag); }

Budget Budget::ForLookup(Clock::time_point now, Clock::time_point deadline) {
  const Duration left = deadline > now ? std::chrono::duration_cast<Duration>(deadline - now) : Duration::zero();
  // A lookup with no time left has a limit of one tick, not zero (no limit).
  return Budget(std::clamp(left, Duration(1), kMostQueryLimit), 0, deadline);
}

Clock::time_point Budget::TryAt(Clock::time_point sent, Clock::time_point end, int index, int tries) {
  if (end <= sent || tries <= 0) return sent;
  return sent + (end - sent) * std::clamp(index, 0, tries) / tries;
}

Clock::time_point Budget::GraceEnd(Clock::time_point answered, Clock::time_point end) {
  if (end <= answered) return answered;
  const auto half = (end - answered) / 2;
  return answered + std::min<Clock::duration>(half, std::chrono::duration_cast<Clock::duration>(kFamilyGrace));
}

Duration Budget::DescriptorLookAgain() const {
  return std::clamp(limit_ / kDescriptorLooks, kLeastDescriptorLook, kMostDescriptorLook);
}

Duration Budget::QuietTime() const { return std::max(kLeastQuiet, saturatingTimes(limit_, kQuietLimits)); }

Duration Budget::StuckAfter() const {
  const Duration bound = saturatingTimes(AttemptBound(), 2);
  const Duration most = std::chrono::minutes(1);
  if (bound >= most) return most;
  return std::min(most, bound + std::chrono::seconds(2));
}

}  // namespace statprobe::internal
