// SPDX-License-Identifier: MIT
#include "game.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>

namespace statprobe::demo {

std::optional<Game> findGame(std::string_view id) {
  auto games = GameList::Load();
  if (!games.ok()) {
    std::fprintf(stderr, "statprobe-demo: %s\n", games.error().text().c_str());
    return std::nullopt;
  }
  auto game = games.value().Usable(id);
  if (!game.ok()) {
    std::fprintf(stderr, "statprobe-demo: %s\n", game.error().text().c_str());
    return std::nullopt;
  }
  return *game.value();
}

std::string protocolList(const Game& game) {
  std::string list;
  for (const std::string& protocol : game.Protocols) list += (list.empty() ? "" : ",") + protocol;
  return list;
}

namespace {

// The first of the system's ephemeral ports.
long ephemeralLow() {
  long low = 32768, high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  return low;
}

}  // namespace

std::vector<Port> bindGame(const Game& game, uint16_t gamePort) {
  // With a chosen game port one try. With 0, game ports picked at random
  // below the ephemeral ports, where no client's connection holds a
  // neighbour that a query port needs, and tried until every port is free.
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<long> candidates(10000, std::max(10001L, ephemeralLow() - 1));
  for (int attempt = 0; attempt < (gamePort == 0 ? 200 : 1); ++attempt) {
    const auto number = gamePort != 0 ? gamePort : static_cast<uint16_t>(candidates(pick));
    auto first = bindSinglePort(number, kKinds[4]);  // dead: bound and silent
    if (!first) {
      if (gamePort != 0) return {};
      continue;
    }
    auto queryPorts = game.QueryPorts(first->number);
    if (!queryPorts.ok()) {
      if (gamePort == 0) continue;
      errno = EINVAL;
      return {};
    }
    std::vector<Port> ports;
    const bool queryOnGamePort = std::find(queryPorts.value().begin(), queryPorts.value().end(), first->number) !=
                                 queryPorts.value().end();
    first->kind = queryOnGamePort ? &kAnswer : &kKinds[4];
    ports.push_back(std::move(*first));
    bool bound = true;
    for (const uint16_t port : queryPorts.value()) {
      if (port == ports.front().number) continue;
      auto query = bindSinglePort(port, kAnswer);
      if (!query) {
        bound = false;
        break;
      }
      ports.push_back(std::move(*query));
    }
    if (bound) return ports;
  }
  return {};
}

}  // namespace statprobe::demo
