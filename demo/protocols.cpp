// SPDX-License-Identifier: MIT
#include "protocols.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "statprobe/statprobe.h"

namespace statprobe::demo {

// Matches the library's protocol names against the demo's speakers and turns names into the flags
// of an Enabled. A listed name is looked up in the library first and among the speakers second, so
// a mistyped name and a protocol without a speaker get different messages.
std::optional<std::string_view> unspokenProtocol() {
  for (const std::string_view name : ProtocolNames()) {
    if (!speakerOf(name)) return name;
  }
  return std::nullopt;
}

Enabled usualProtocols() {
  Enabled enabled;
  for (const std::string_view name : UsualProtocolNames()) {
    if (const auto index = speakerOf(name)) enabled.enable(*index);
  }
  return enabled;
}

bool enableProtocols(std::string_view list, Enabled& enabled) {
  // Starts from nothing, so a second list replaces the first; after a failure the names before the
  // bad one stay set.
  enabled = Enabled();
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Adds no flag but reads on: "none,source" still enables source.
    if (name.empty() || name == "none") continue;
    const auto known = ProtocolNames();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::fprintf(stderr, "statprobe-demo: unknown protocol \"%.*s\"\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    const auto index = speakerOf(name);
    if (!index) {  // not once unspokenProtocol has found none at start
      std::fprintf(stderr, "statprobe-demo: %.*s is not spoken here\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    enabled.enable(*index);
  }
  if (enabled.speaks("source") && enabled.speaks("goldsrc")) {
    std::fputs("statprobe-demo: source and goldsrc answer the same requests: name one of them\n", stderr);
    return false;
  }
  return true;
}

}  // namespace statprobe::demo
