// SPDX-License-Identifier: MIT
// The demo server's command line:
//
//   statprobe-demo [-port N] [-ports COUNT] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]
//                  [-fleet mixed|KIND,KIND...] [-threads N] [-lossy] [-query-state address|ip] [-stats]
//                  [-game NAME]
//
// -port (25565 by default; 0 lets the system pick), -ports (a fleet of
// COUNT consecutive ports from -port on, which must end by 65535), -seconds
// (more than 0, at most 3600; 10 by default), -protocols (protocols.h),
// -fleet (fleet.h), -threads (1 to 256; event_loop.h), -lossy (lossy.h),
// -query-state (query_state.h), -stats (the counts on standard error at
// the end) and -game (game.h: a game's protocols on its ports; -port is then
// the game port, the game's usual one by default; not with -protocols,
// -ports or -fleet).
#pragma once

#include <optional>
#include <vector>

#include "event_loop.h"
#include "fleet.h"
#include "game.h"

namespace statprobe::demo {

struct Options {
  long port = 25565;
  long count = 0;  // 0: the single port
  double seconds = 10;
  std::vector<const Kind*> fleet{&kAnswer};
  bool fleetGiven = false;
  long threads = 1;
  Setup setup;
  bool stats = false;
  bool portGiven = false;
  bool protocolsGiven = false;
  std::optional<Game> game;  // -game (game.h): its protocols on its ports
};

// The options of argv, in order; nothing when one is unknown, lacks its
// value or has a value out of range, after any reason beside the usage
// (from -protocols) went to standard error.
std::optional<Options> parseOptions(int argc, char** argv);

// Writes the usage to standard error; the exit status that goes with it.
int usage();

}  // namespace statprobe::demo
