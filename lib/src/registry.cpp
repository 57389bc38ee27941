// SPDX-License-Identifier: MIT
#include "registry.h"

#include <vector>

#include "internal/protocols/fivem.h"
#include "internal/protocols/goldsrc.h"
#include "internal/protocols/minecraft_bedrock.h"
#include "internal/protocols/minecraft_legacy.h"
#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/quake3.h"
#include "internal/protocols/mumble.h"
#include "internal/protocols/source_query.h"

namespace statprobe::internal {
namespace {

// A larger priority wins among the protocols that answered; registry order
// decides among equals. The rows never name replies: entryOf takes each
// protocol's own.
constexpr RegistryEntry kRegistry[] = {
    entryOf<SourceQuery>({.Name = "source", .Network = "udp", .DefaultPort = 27015, .Priority = 1}, true),
    entryOf<MinecraftUDP>({.Name = "minecraft_udp", .Network = "udp", .DefaultPort = 25565, .Priority = 10}, true),
    entryOf<MinecraftTCP>({.Name = "minecraft_tcp", .Network = "tcp", .DefaultPort = 25565, .Priority = 1,
                           .SrvService = "_minecraft._tcp."},
                          true),
    entryOf<MinecraftBedrock>({.Name = "minecraft_bedrock", .Network = "udp", .DefaultPort = 19132, .Priority = 1},
                              false),
    // Below minecraft_tcp: servers that speak the status exchange answer the
    // legacy ping too, with less.
    entryOf<MinecraftLegacy>({.Name = "minecraft_legacy", .Network = "tcp", .DefaultPort = 25565, .Priority = 0,
                              .SrvService = "_minecraft._tcp."},
                             false),
    entryOf<GoldSrc>({.Name = "goldsrc", .Network = "udp", .DefaultPort = 27015, .Priority = 1}, false),
    // Last among equals: a server that answers a Valve or Minecraft query
    // on the same port is that game's rather than a Quake 3 engine's.
    entryOf<Quake3>({.Name = "quake3", .Network = "udp", .DefaultPort = 27960, .Priority = 1}, false),
    // No other protocol answers its ping: where it comes is no tie to break.
    entryOf<Mumble>({.Name = "mumble", .Network = "udp", .DefaultPort = 64738, .Priority = 1}, false),
    // UDP for getinfo, and HTTP over TCP on the same port (its exchange
    // dials that itself). Last among equals: a server that answers a Valve
    // or Minecraft query on the same port is that game's.
    entryOf<FiveM>({.Name = "fivem", .Network = "udp", .DefaultPort = 30120, .Priority = 1}, false),
};

}  // namespace

std::span<const RegistryEntry> registry() { return kRegistry; }

std::span<const Protocol* const> registeredProtocols() {
  static const auto all = [] {
    std::vector<const Protocol*> made;
    for (const RegistryEntry& entry : kRegistry) made.push_back(&entry.make(entry.facts));
    return made;
  }();
  return all;
}

}  // namespace statprobe::internal
