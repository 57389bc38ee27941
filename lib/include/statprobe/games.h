// SPDX-License-Identifier: MIT
// Games by name: which protocols a game's server speaks and on which port it
// answers them, from a list that is data, not code (games.tsv, installed as
// share/statprobe/games.tsv), so that a row can be added or mended without
// a rebuild.
//
// The list's text: one row a game, its columns separated by tabs:
//   id  name  protocols  game_port  query_port  query_offset
// - id: the name users give (`valheim`): lowercase ASCII letters, digits,
//   "-" and "_", at most 64 bytes; looked up without regard to case.
// - name: the game's full name, any text without control bytes.
// - protocols: the library's protocol names separated by commas, highest
//   priority first. A name this build does not have (a protocol of a later
//   version) is kept, and the game is unavailable (Game::Missing).
// - game_port: the game's usual port, empty for none.
// - query_port: a fixed port its server answers the protocols on whatever
//   the game port, or empty.
// - query_offset: the query port as the game port plus this (negative
//   allowed), or several offsets separated by commas, tried side by side,
//   the first listed winning; or empty. Not both query_port and
//   query_offset; neither means the game port itself.
// Trailing empty columns may be left out; spaces around a column are
// ignored. Blank lines and lines whose first byte other than white space
// is "#" are skipped. A row whose id is known already replaces that game:
// later files mend earlier ones; within one file an id may appear once.
//
// Errors of a text are "FILE:LINE: reason", with FILE as the caller named
// it, for example `games.tsv:7: game_port "70000" is no port (1 to 65535)`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "statprobe/result.h"

namespace statprobe {

struct Game {
  std::string Id;
  std::string Name;
  std::vector<std::string> Protocols;  // highest priority first
  uint16_t GamePort = 0;               // the usual game port; 0: none
  uint16_t QueryPort = 0;              // fixed; 0: none
  std::vector<int32_t> QueryOffsets;   // the game port plus each, in order; empty: none
  // The names of Protocols this build of the library does not have; the
  // game is usable only when there is none.
  std::vector<std::string> Missing;
  std::string Origin;  // "FILE:LINE" of the row the game comes from

  bool Available() const { return Missing.empty(); }

  // The ports the game's server answers its protocols on, for a server
  // whose game port is gamePort (0: the game's usual one), in the order
  // they are tried: the fixed query port, else the game port plus each
  // offset, else the game port. Errors: `game "ID" has no usual port: give
  // the server's port` and `game "ID": port 65535 + 1 is no port`.
  Result<std::vector<uint16_t>> QueryPorts(uint16_t gamePort = 0) const;
};

// Where a list is read from.
struct GameListSources {
  // The shipped list; empty for ShippedGameListPath().
  std::string Shipped;
  // Also the file that the environment variable STATPROBE_GAMES names (when
  // set and not empty), read after the shipped list.
  bool FromEnvironment = true;
  // More files of rows, read after those, in order.
  std::vector<std::string> Extra;
};

class GameList {
 public:
  GameList() = default;

  // The shipped list, then the files of the environment and of Extra, each
  // mending the ones before. Errors: `cannot read the game list "FILE": …`,
  // and a row's "FILE:LINE: reason". A file larger than 1 MiB is refused.
  static Result<GameList> Load(const GameListSources& sources = {});
  // A list of one text, named fileName in its errors.
  static Result<GameList> Parse(std::string_view text, std::string_view fileName);

  // Adds the rows of text (named fileName in its errors) to the list, a row
  // of a known id in place of that game. Nothing is added on an error.
  Result<void> Add(std::string_view text, std::string_view fileName);

  // The game of this id, without regard to ASCII case; null when unknown.
  const Game* Find(std::string_view id) const;
  // The game, if it is known and available. Errors: `unknown game "ID"` and
  // `game "ID" needs the protocol quake3, which this build does not have`.
  Result<const Game*> Usable(std::string_view id) const;

  // Every game, ordered by id.
  std::span<const Game> Games() const { return games_; }

 private:
  std::vector<Game> games_;  // ordered by id
};

// The shipped list's path: share/statprobe/games.tsv beside the running
// program's directory (its parent's share/, as /usr/bin has /usr/share, or
// its own, as a build tree has it), else the path it was installed to.
// The first that exists; the installed path when none does.
std::string ShippedGameListPath();

}  // namespace statprobe
