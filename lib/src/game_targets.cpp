// SPDX-License-Identifier: MIT
#include "game_targets.h"

#include <new>
#include <utility>
#include <vector>

#include "registry.h"
#include "internal/text.h"

namespace statprobe::internal {

// Turns a game into the attempts the engine makes, and finds the game a target stands for.
// gameProtocols pairs each query port with each of the game's protocols, so two ports and two
// protocols make four attempts, ranked in that order. RunGames settles its list once, under
// call_once, and hands out pointers into it, so they need that list to stay alive.
Result<ProtocolSet> gameProtocols(const Game& game, uint16_t targetPort) {
  if (!game.Available()) {
    return InvalidTarget("game " + quote(game.Id) + " needs the protocol " + game.Missing.front() +
                         ", which this build does not have");
  }
  auto ports = game.QueryPorts(targetPort);
  if (!ports.ok()) return InvalidTarget(ports.error().text());
  // The target's own rules stand where the game changes nothing of them.
  const bool asUsual = targetPort == 0 && game.QueryPort == 0 && game.QueryOffsets.empty();
  std::vector<const Protocol*> protocols;
  std::vector<uint16_t> aimed;
  for (const uint16_t port : ports.value()) {
    for (const std::string& name : game.Protocols) {
      const Protocol* found = nullptr;
      for (const Protocol* protocol : registeredProtocols()) {
        if (protocol->Facts.Name == name) found = protocol;
      }
      if (found == nullptr) return InvalidTarget("unknown protocol " + name);
      protocols.push_back(found);
      // With asUsual, a protocol whose DefaultPort equals the game's port gets 0, and any other
      // protocol gets the game's port itself.
      aimed.push_back(asUsual && found->Facts.DefaultPort == port ? uint16_t{0} : port);
    }
  }
  return ProtocolSet::Aimed(protocols, aimed);
}

RunGames::RunGames(std::shared_ptr<const GameList> given, std::string runGame)
    : list_(std::move(given)), runGame_(std::move(runGame)) {}

Result<const GameList*> RunGames::list() {
  // A failed load also completes the call, so later callers get the stored error without another
  // try.
  std::call_once(loaded_, [this] {
    if (list_) return;
    auto loaded = GameList::Load();
    if (loaded.ok()) {
      list_ = std::make_shared<const GameList>(std::move(loaded).value());
    } else {
      loadFailed_ = loaded.error();
    }
  });
  if (loadFailed_) return *loadFailed_;
  return list_.get();
}

Result<const Game*> RunGames::gameOf(std::string_view targetGame) {
  auto games = list();
  if (!games.ok()) return games.error();
  return games.value()->Usable(targetGame.empty() ? std::string_view(runGame_) : targetGame);
}

}  // namespace statprobe::internal
