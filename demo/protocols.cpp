// SPDX-License-Identifier: MIT
#include "protocols.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "statprobe/statprobe.h"

namespace statprobe::demo {
namespace {

// The demo's behaviour for each of the library's protocol names.
constexpr std::pair<std::string_view, bool Enabled::*> kBehaviours[] = {
    {"source", &Enabled::source},
    {"minecraft_udp", &Enabled::minecraftUdp},
    {"minecraft_tcp", &Enabled::minecraftTcp},
    {"minecraft_bedrock", &Enabled::minecraftBedrock},
    {"minecraft_legacy", &Enabled::minecraftLegacy},
    {"goldsrc", &Enabled::goldsrc},
    {"quake3", &Enabled::quake3},
    {"mumble", &Enabled::mumble},
    {"fivem", &Enabled::fivem},
};

// A registry name's flag, or nullptr when the demo has none.
bool Enabled::*behaviourOf(std::string_view name) {
  const auto found =
      std::find_if(std::begin(kBehaviours), std::end(kBehaviours), [&](const auto& entry) { return entry.first == name; });
  return found == std::end(kBehaviours) ? nullptr : found->second;
}

}  // namespace

std::optional<std::string_view> unspokenProtocol() {
  for (const std::string_view name : ProtocolNames()) {
    if (behaviourOf(name) == nullptr) return name;
  }
  return std::nullopt;
}

Enabled usualProtocols() {
  Enabled enabled;
  for (const std::string_view name : UsualProtocolNames()) {
    if (const auto flag = behaviourOf(name)) enabled.*flag = true;
  }
  return enabled;
}

bool enableProtocols(std::string_view list, Enabled& enabled) {
  enabled = Enabled();
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty() || name == "none") continue;
    const auto known = ProtocolNames();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::fprintf(stderr, "statprobe-demo: unknown protocol \"%.*s\"\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    const auto flag = behaviourOf(name);
    if (flag == nullptr) {  // not once unspokenProtocol has found none at start
      std::fprintf(stderr, "statprobe-demo: %.*s is not spoken here\n", static_cast<int>(name.size()), name.data());
      return false;
    }
    enabled.*flag = true;
  }
  if (enabled.source && enabled.goldsrc) {
    std::fputs("statprobe-demo: source and goldsrc answer the same requests: name one of them\n", stderr);
    return false;
  }
  return true;
}

}  // namespace statprobe::demo
