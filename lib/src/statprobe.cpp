// SPDX-License-Identifier: MIT
#include "statprobe/statprobe.h"

#include <type_traits>
#include <vector>

#include "internal/message_of_the_day.h"
#include "query.h"
#include "registry.h"

namespace statprobe {

// Passes detections of one target or many on to the query functions, and reads the message of the
// day and the version out of whichever protocol's raw record an answer holds. Both readers visit
// the record variant and pick their branch for each type at compile time. The two name lists are
// built on first use and then shared by later calls.
Result<Detection> Detect(const Request& request) { return query(request, queryProtocols()); }

static_assert(internal::kEveryMessageOfTheDayRead<RawRecord>,
              "a Raw record with a Description or a MOTD needs its MessageOfTheDay overload (statprobe/api/structs.h)");

std::optional<std::string> MessageOfTheDay(const Detection& detection) {
  return std::visit(
      [](const auto& raw) -> std::optional<std::string> {
        // A record type without an overload takes the other branch, so the call below is not
        // compiled for it.
        if constexpr (internal::ReadsMessageOfTheDay<std::decay_t<decltype(raw)>>) {
          return MessageOfTheDay(raw);
        } else {
          return std::nullopt;
        }
      },
      detection.response.Raw);
}

// Each branch gives a pointer into Raw, not a copy, so the returned view is good only while this
// Response lives and its Raw is unchanged.
std::optional<std::string_view> Response::Version() const {
  const std::string* text = std::visit(
      [](const auto& raw) -> const std::string* {
        using Record = std::decay_t<decltype(raw)>;
        if constexpr (std::is_same_v<Record, MinecraftTCPRaw>) {
          return &raw.Version.Name;
        } else if constexpr (std::is_same_v<Record, MinecraftUDPRaw> || std::is_same_v<Record, SourceQuery_A2SInfo> ||
                             std::is_same_v<Record, MinecraftBedrockRaw> || std::is_same_v<Record, MinecraftLegacyRaw>) {
          return &raw.Version;
        } else if constexpr (std::is_same_v<Record, MumbleRaw>) {
          return &raw.Version;
        } else if constexpr (std::is_same_v<Record, FiveMRaw>) {
          return &raw.Server;
        } else if constexpr (std::is_same_v<Record, Quake3Raw>) {
          if (!raw.Info) return nullptr;
          // The first exact match wins and case counts: of the pairs Version=1 and version=2, the
          // answer is 2.
          for (const Quake3_InfoPair& pair : *raw.Info) {
            if (pair.Key == "version") return &pair.Value;
          }
          return nullptr;
        } else {
          return nullptr;
        }
      },
      Raw);
  // An empty version is reported as none.
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

std::span<const std::string_view> ProtocolNames() {
  // Static because the returned span points into this vector, which must outlive the call.
  static const auto names = [] {
    std::vector<std::string_view> all;
    for (const internal::RegistryEntry& entry : internal::registry()) all.push_back(entry.facts.Name);
    return all;
  }();
  return names;
}

std::span<const std::string_view> UsualProtocolNames() {
  static const auto names = [] {
    const internal::ProtocolSet usual = internal::ProtocolSet::ByPriority(queryProtocols());
    std::vector<std::string_view> ranked;
    // ranked() gives indices into the set, and the names keep its order.
    for (const std::size_t i : usual.ranked()) ranked.push_back(usual[i].Facts.Name);
    return ranked;
  }();
  return names;
}

Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options) {
  return queryMany(next, done, options, protocolsAvailable(options.Protocols));
}

}  // namespace statprobe
