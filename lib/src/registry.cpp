// SPDX-License-Identifier: MIT
#include "registry.h"

#include <string>
#include <vector>

#include "internal/protocols/goldsrc.h"
#include "internal/protocols/minecraft_bedrock.h"
#include "internal/protocols/minecraft_legacy.h"
#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "query.h"
#include "statprobe/statprobe.h"

namespace statprobe {
namespace internal {
namespace {

// A larger priority wins among the protocols that answered; registry order
// decides among equals.
constexpr RegistryEntry kRegistry[] = {
    {{.Name = "source", .Network = "udp", .DefaultPort = 27015, .Priority = 1, .ReplyHeads = kA2SReplyHeads},
     true, &single<SourceQuery>},
    {{.Name = "minecraft_udp", .Network = "udp", .DefaultPort = 25565, .Priority = 10, .TaggedReplies = true},
     true, &single<MinecraftUDP>},
    {{.Name = "minecraft_tcp", .Network = "tcp", .DefaultPort = 25565, .Priority = 1, .SrvService = "_minecraft._tcp."},
     true, &single<MinecraftTCP>},
    {{.Name = "minecraft_bedrock", .Network = "udp", .DefaultPort = 19132, .Priority = 1, .TaggedReplies = true},
     false, &single<MinecraftBedrock>},
    // Below minecraft_tcp: servers that speak the status exchange answer the
    // legacy ping too, with less.
    {{.Name = "minecraft_legacy", .Network = "tcp", .DefaultPort = 25565, .Priority = 0, .SrvService = "_minecraft._tcp."},
     false, &single<MinecraftLegacy>},
    {{.Name = "goldsrc", .Network = "udp", .DefaultPort = 27015, .Priority = 1, .ReplyHeads = kA2SReplyHeads},
     false, &single<GoldSrc>},
};

template <class T, class Pick>
std::vector<T> collect(Pick pick) {
  std::vector<T> picked;
  for (const RegistryEntry& entry : kRegistry) {
    if (auto item = pick(entry)) picked.push_back(*item);
  }
  return picked;
}

}  // namespace

std::span<const RegistryEntry> registry() { return kRegistry; }

std::span<const Protocol* const> registeredProtocols() {
  static const auto all = collect<const Protocol*>(
      [](const RegistryEntry& entry) { return std::optional<const Protocol*>(&entry.make(entry.facts)); });
  return all;
}

}  // namespace internal

std::span<const internal::Protocol* const> queryProtocols() {
  static const auto usual = internal::collect<const internal::Protocol*>([](const internal::RegistryEntry& entry) {
    return entry.usual ? std::optional<const internal::Protocol*>(&entry.make(entry.facts)) : std::nullopt;
  });
  return usual;
}

std::span<const std::string_view> ProtocolNames() {
  static const auto names = internal::collect<std::string_view>(
      [](const internal::RegistryEntry& entry) { return std::optional<std::string_view>(entry.facts.Name); });
  return names;
}

std::span<const std::string_view> UsualProtocolNames() {
  static const auto names = [] {
    const internal::ProtocolSet usual = internal::ProtocolSet::ByPriority(queryProtocols());
    std::vector<std::string_view> ranked;
    for (const std::size_t i : usual.ranked()) ranked.push_back(usual[i].Facts.Name);
    return ranked;
  }();
  return names;
}

}  // namespace statprobe
