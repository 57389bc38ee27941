// SPDX-License-Identifier: MIT
// The game list as the front ends use it (statprobe/games.h): loaded once,
// when first needed, from the shipped list, STATPROBE_GAMES and a front
// end's -games-file; and the -games listing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "statprobe/games.h"
#include "statprobe/result.h"

namespace statprobe::cli {

// The list, read at the first get() and kept, as is its error. Not for use
// from two threads at once.
class GameCatalog {
 public:
  // extraFile: -games-file, read after the shipped list and STATPROBE_GAMES;
  // empty for none.
  explicit GameCatalog(std::string extraFile = {}) : extraFile_(std::move(extraFile)) {}

  Result<std::shared_ptr<const GameList>> get();

 private:
  std::string extraFile_;
  std::optional<Result<std::shared_ptr<const GameList>>> loaded_;
};

// The -games listing: a header, then one line a game, ordered by id, its
// columns separated by tabs: id, protocols, game port ("-" for none), query
// port (a port; "game port", "game port+1", "game port+1,+15"), name, and,
// for a game this build cannot query, "unavailable: needs PROTOCOL".
std::string gamesListing(const GameList& games);

}  // namespace statprobe::cli
