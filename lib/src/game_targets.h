// SPDX-License-Identifier: MIT
// Targets of a game (statprobe/games.h): the attempts a game's name stands
// for, and a run's game list, which every loop of the run shares.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "statprobe/games.h"
#include "statprobe/result.h"

namespace statprobe::internal {

// The attempts of a target of the game whose port is targetPort (0: none
// given): each of the game's protocols in the list's order at each of its
// query ports, all of the first port's first. Where the target has no port
// and the game's query port is its usual game port and that protocol's own
// usual port too, the attempt is left to the target's own rules (an SRV
// record first for Minecraft status), as without a game. Errors: the
// game's (Game::QueryPorts, GameList::Usable), "invalid target: " before.
Result<ProtocolSet> gameProtocols(const Game& game, uint16_t targetPort);

// A run's games: the list the caller gave, or else the usual one
// (GameList::Load()), loaded once, when first needed; and the game of every
// target that names none. Any thread may ask.
class RunGames {
 public:
  RunGames(std::shared_ptr<const GameList> given, std::string runGame);

  // The game of the run, as its options named it; empty for none.
  const std::string& runGame() const { return runGame_; }
  // Whether the run or a target names a game.
  bool any(std::string_view targetGame) const { return !targetGame.empty() || !runGame_.empty(); }

  // The usable game of a target (its own, else the run's). Errors:
  // GameList::Usable's, and the list's own when it cannot be loaded.
  Result<const Game*> gameOf(std::string_view targetGame);

 private:
  Result<const GameList*> list();

  std::shared_ptr<const GameList> list_;
  std::string runGame_;
  std::once_flag loaded_;
  std::optional<Error> loadFailed_;
};

}  // namespace statprobe::internal
