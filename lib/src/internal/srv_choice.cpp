// SPDX-License-Identifier: MIT
#include "internal/srv_choice.h"

#include <algorithm>

namespace statprobe::internal {

std::optional<SrvTarget> chooseSrv(std::span<const SrvRecord> records, uint64_t draw) {
  if (records.empty()) return std::nullopt;
  uint16_t lowest = records.front().priority;
  for (const SrvRecord& record : records) lowest = std::min(lowest, record.priority);
  // Records of weight 0 come first, so a draw of 0 is the only one that
  // picks them.
  uint64_t total = 0;
  for (const SrvRecord& record : records) {
    if (record.priority == lowest) total += record.weight;
  }
  // Adding 1 makes the total itself reachable. For weights 10 and 30 the point runs from 0 to 40:
  // 0 to 10 picks the first and 11 to 40 the second, unless a record of weight 0 has already taken
  // 0.
  const uint64_t point = draw % (total + 1);
  const SrvRecord* chosen = nullptr;
  uint64_t running = 0;
  for (const bool zeroWeights : {true, false}) {
    for (const SrvRecord& record : records) {
      if (chosen != nullptr || record.priority != lowest || (record.weight == 0) != zeroWeights) continue;
      running += record.weight;
      if (running >= point) chosen = &record;
    }
  }
  // Without an empty host or ".", a choice exists by now, as running ends at total and point never
  // exceeds it.
  if (chosen == nullptr || chosen->host.empty() || chosen->host == ".") return std::nullopt;
  return SrvTarget{chosen->host, chosen->port};
}

}  // namespace statprobe::internal
