// SPDX-License-Identifier: MIT
#include "exporter/allow.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/text.h"

namespace statprobe::exporter {
namespace {

// Turns a comma-separated list of CIDR networks into byte arrays and tests addresses against them
// by their leading bits. Parse cuts the text at commas, trims each piece and hands it to
// parseNetwork; the first bad item ends the whole parse with its error. allows then goes through
// the stored networks in order and compares only those of the address's own family.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Result<Network> parseNetwork(std::string_view item) {
  const auto refused = [&] { return Error(quote(item, 64) + " is not an address or network in CIDR notation"); };
  Network network;
  std::string_view address = item;
  std::string_view prefix;
  bool hasPrefix = false;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    address = item.substr(0, slash);
    prefix = item.substr(slash + 1);
    hasPrefix = true;
  }
  // inet_pton reads up to a NUL, which a view into a longer list does not have after the address,
  // so it gets a copy.
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), network.bytes.data()) == 1) {
    network.v6 = false;
  } else if (::inet_pton(AF_INET6, text.c_str(), network.bytes.data()) == 1) {
    network.v6 = true;
  } else {
    return refused();
  }
  const unsigned width = network.v6 ? 128 : 32;
  network.prefix = width;
  if (hasPrefix) {
    // At most three digits keep value at 999 or less, so the sum below cannot overflow.
    if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix[0] == '0')) return refused();
    unsigned value = 0;
    for (const char c : prefix) {
      if (c < '0' || c > '9') return refused();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > width) return Error(quote(item, 64) + " has a prefix longer than " + std::to_string(width));
    network.prefix = value;
  }
  return network;
}

bool within(const Network& network, const std::array<uint8_t, 16>& address) {
  unsigned bits = network.prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // For a /20 the third byte has take = 4: 0xFF00 >> 4 is 0x0FF0, whose low byte 0xF0 keeps the
    // upper four bits.
    const auto mask = static_cast<uint8_t>(0xFF00u >> take);
    if ((network.bytes[i] & mask) != (address[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

Result<AllowList> AllowList::Parse(std::string_view text) {
  AllowList list;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Empty text ends here too, so a parsed list holds at least one network and cannot turn into
    // the empty one that allows every address.
    if (item.empty()) return Error("empty item in the list of networks");
    auto network = parseNetwork(item);
    if (!network.ok()) return network.error();
    list.networks_.push_back(network.value());
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

bool AllowList::allows(bool v6, const std::array<uint8_t, 16>& address) const {
  if (networks_.empty()) return true;
  std::array<uint8_t, 16> v4{};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (v6 && std::memcmp(address.data(), kMapped, sizeof kMapped) == 0) {
    std::memcpy(v4.data(), address.data() + 12, 4);
    // The copy goes in as IPv4, so the nested call skips this branch and tests only IPv4 networks.
    return allows(false, v4);
  }
  for (const Network& network : networks_) {
    if (network.v6 == v6 && within(network, address)) return true;
  }
  return false;
}

}  // namespace statprobe::exporter
