// SPDX-License-Identifier: MIT
// Which SRV record of a name a lookup uses: the rules for SRV records
// (RFC 2782) as a pure function of the records and a random draw, so a
// test can pick the draw. Nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace statprobe::internal {

struct SrvTarget {
  std::string host;
  uint16_t port = 0;
  bool operator==(const SrvTarget&) const = default;
};

// One SRV record as the server sent it.
struct SrvRecord {
  std::string host;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
};

// The record to use among records of one name: the lowest priority, and
// among those a weighted choice by the rules for SRV records, where draw
// picks the point in [0, total weight] (taken modulo total weight + 1).
// Records of weight 0 can still be chosen, most rarely. nullopt for no
// records, or when the chosen record's target is "." (the service is
// decidedly not offered) or empty.
std::optional<SrvTarget> chooseSrv(std::span<const SrvRecord> records, uint64_t draw);

}  // namespace statprobe::internal
