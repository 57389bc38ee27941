// SPDX-License-Identifier: MIT
#include "common/game_list.h"

#include <new>

namespace statprobe::cli {

// Loads the game list on first use and renders it as tab-separated text. GameCatalog::get() fills
// loaded_ once, and later calls hand out the same shared list; gamesListing() works from a loaded
// list and asks queryPortText() for the column that needs working out.
Result<std::shared_ptr<const GameList>> GameCatalog::get() {
  if (!loaded_) {
    GameListSources sources;
    if (!extraFile_.empty()) sources.Extra.push_back(extraFile_);
    auto games = GameList::Load(sources);
    if (games.ok()) {
      loaded_.emplace(std::make_shared<const GameList>(std::move(games).value()));
    } else {
      // A failure is kept too: later calls return it without loading again.
      loaded_.emplace(games.error());
    }
  }
  return *loaded_;
}

namespace {

// A fixed query port wins over offsets. Otherwise the offsets are joined after the words: {1, -2}
// gives "game port+1,-2", and no offsets leave "game port".
std::string queryPortText(const Game& game) {
  if (game.QueryPort != 0) return std::to_string(game.QueryPort);
  std::string text = "game port";
  for (std::size_t i = 0; i < game.QueryOffsets.size(); ++i) {
    const int32_t offset = game.QueryOffsets[i];
    text += i == 0 ? "" : ",";
    text += offset < 0 ? "-" : "+";
    text += std::to_string(offset < 0 ? -offset : offset);
  }
  return text;
}

}  // namespace

std::string gamesListing(const GameList& games) {
  std::string text = "# id\tprotocols\tgame port\tquery port\tname\n";
  for (const Game& game : games.Games()) {
    text += game.Id;
    text += '\t';
    for (std::size_t i = 0; i < game.Protocols.size(); ++i) text += (i == 0 ? "" : ",") + game.Protocols[i];
    text += '\t';
    text += game.GamePort != 0 ? std::to_string(game.GamePort) : "-";
    text += '\t';
    text += queryPortText(game);
    text += '\t';
    text += game.Name;
    if (!game.Available()) {
      text += "\tunavailable: needs ";
      for (std::size_t i = 0; i < game.Missing.size(); ++i) text += (i == 0 ? "" : ",") + game.Missing[i];
    }
    text += '\n';
  }
  return text;
}

}  // namespace statprobe::cli
