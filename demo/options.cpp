// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "protocols.h"
#include "query_state.h"

namespace statprobe::demo {

// Turns the command line into Options in two stages: a loop reads and range-checks each argument
// by itself, then the checks that span several options run once all are known, so their order on
// the line does not matter. An empty result stands for every refusal, which leaves the caller a
// single case to handle.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "-lossy") {
      options.setup.lossy = true;
      continue;
    }
    if (option == "-stats") {
      options.stats = true;
      continue;
    }
    // From here on an option needs a value; the flags above are taken first so that they may stand
    // last on the line.
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (option == "-game") {
      options.game = findGame(value);
      if (!options.game) return std::nullopt;
    } else if (option == "-port") {
      options.portGiven = true;
      options.port = std::strtol(value, nullptr, 10);
      if (options.port < 0 || options.port > 65535) return std::nullopt;
    } else if (option == "-ports") {
      options.count = std::strtol(value, nullptr, 10);
      if (options.count < 1 || options.count > 65535) return std::nullopt;
    } else if (option == "-seconds") {
      options.seconds = std::strtod(value, nullptr);
      // Written as a negation so that a NaN, which strtod accepts and which compares false with
      // everything, is refused too.
      if (!(options.seconds > 0 && options.seconds <= 3600)) return std::nullopt;
    } else if (option == "-protocols") {
      options.protocolsGiven = true;
      if (!enableProtocols(value, options.setup.enabled)) return std::nullopt;
    } else if (option == "-fleet") {
      options.fleet = parseFleet(value);
      if (options.fleet.empty()) return std::nullopt;
      options.fleetGiven = true;
    } else if (option == "-threads") {
      options.threads = std::strtol(value, nullptr, 10);
      if (options.threads < 1 || options.threads > 256) return std::nullopt;
    } else if (option == "-query-state") {
      const std::string_view state = value;
      if (state != "address" && state != "ip") return std::nullopt;
      options.setup.queryState = state == "ip" ? QueryState::Ip : QueryState::Address;
    } else {
      return std::nullopt;
    }
  }
  // The last port is port + count - 1: from 65000, 536 ports end at 65535 and pass, while 537 are
  // refused. Port 0 skips the check, as no first port is known yet.
  if (options.count > 0 && options.port != 0 && options.port + options.count - 1 > 65535) return std::nullopt;
  if (options.game) {
    if (options.protocolsGiven || options.count > 0 || options.fleetGiven) {
      std::fputs("statprobe-demo: -game names the protocols and ports itself: not with -protocols, -ports or -fleet\n",
                 stderr);
      return std::nullopt;
    }
    // Replaces the set of protocols with the game's own; the port follows the game only when -port
    // was absent.
    if (!enableProtocols(protocolList(*options.game), options.setup.enabled)) return std::nullopt;
    if (!options.portGiven) options.port = options.game->GamePort;
  }
  return options;
}

int usage() {
  std::fputs("usage: statprobe-demo [-port N] [-ports COUNT] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]\n"
             "                      [-fleet mixed|KIND,KIND...] [-threads N] [-lossy] [-query-state address|ip] [-stats]\n"
             "                      [-game NAME]\n"
             "kinds: answer java-udp-filtered java-udp-closed source quake3 mumble fivem dead closed\n",
             stderr);
  return 2;
}

}  // namespace statprobe::demo
