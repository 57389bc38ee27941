// SPDX-License-Identifier: MIT
// -game NAME: the demo answers as that game's server would, by the
// library's game list (statprobe/games.h): the game's protocols on its
// query port (or ports), and its game port bound beside them and silent
// (TCP connections held, datagrams unanswered), as a game port that speaks
// only the game itself. Where the query port is the game port, that one
// port answers.
//
// With -port 0 the system picks the game port, and the query ports that
// follow from it must be free too (it tries again a few times); a fixed
// query port is bound as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"
#include "statprobe/games.h"

namespace statprobe::demo {

// The game of this id from the list, if this demo can play it; nothing,
// with the reason on standard error, when it is unknown or unavailable.
std::optional<Game> findGame(std::string_view id);

// The game's protocols as a -protocols list names them.
std::string protocolList(const Game& game);

// The game port first, then each query port other than it; empty, with
// errno telling why, when they cannot be had.
std::vector<Port> bindGame(const Game& game, uint16_t gamePort);

}  // namespace statprobe::demo
