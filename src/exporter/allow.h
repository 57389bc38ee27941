// SPDX-License-Identifier: MIT
// Which addresses the exporter may probe: a list of networks in CIDR
// notation, or every address when there is none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "statprobe/result.h"

namespace statprobe::exporter {

// One network: an IPv4 or IPv6 prefix.
struct Network {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  unsigned prefix = 0;              // 0 to 32, or 0 to 128
};

class AllowList {
 public:
  // "CIDR,CIDR,…": each A.B.C.D/N or IPv6/N, or a bare address (one host).
  // Addresses are written strictly (four plain decimals for IPv4, no zone
  // ids), white space around items is ignored; an empty list is refused.
  // Errors: `"ITEM" is not an address or network in CIDR notation`,
  // `"ITEM" has a prefix longer than 32` (or 128).
  static Result<AllowList> Parse(std::string_view text);

  // Every address, the default.
  bool everything() const { return networks_.empty(); }

  // Whether an address (network order; IPv4 in the first four bytes) lies
  // in one of the networks. An IPv4-mapped IPv6 address is taken as its
  // IPv4 address.
  bool allows(bool v6, const std::array<uint8_t, 16>& address) const;

 private:
  std::vector<Network> networks_;
};

}  // namespace statprobe::exporter
