// SPDX-License-Identifier: MIT
// The command line of statprobe-exporter, in the style of the other
// commands (one or two dashes, -name=value or -name value). Nothing here
// touches the network.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/dns.h"
#include "exporter/allow.h"
#include "exporter/log.h"
#include "statprobe/games.h"
#include "statprobe/address.h"

namespace statprobe::exporter {

// Not in the list of default exporter ports that Prometheus' developers
// keep, as far as it is known here (see the README).
inline constexpr uint16_t kDefaultPort = 9763;

struct Options {
  // An IP literal and a port; port 0 takes any free port (for tests: the
  // chosen one is printed).
  Address listen;
  int64_t timeoutMillis = 1000;    // per operation, unless a scrape sets a smaller timeout=
  std::size_t parallel = 256;      // probes in flight
  std::size_t connections = 1024;  // HTTP connections open at once (and a few more for the cheap endpoints)
  AllowList allow;                 // every address unless -allow is given
  std::string allowText;           // -allow as given; empty without it
  cli::DnsOption dns;              // as given and parsed (HOST[:PORT]); empty: the system's
  int64_t scrapeMarginMillis = 500;
  LogLevel logLevel = LogLevel::Info;  // -log.level: failed probes at warn, every probe at debug
  std::string gamesFile;  // -games-file: rows that add or mend games; empty for none
  // The game list game= is looked up in (main reads it at start); none:
  // gamesError says why, and a probe of a game is answered 400 with it.
  std::shared_ptr<const GameList> games = nullptr;
  std::string gamesError = {};
};

struct CommandLineExit {
  int status = 0;
  std::string err;
};

// The statuses of statprobe-batch: 3 for a command line that cannot be
// used, 4 for a failure to start (the listener, the resolver).
inline constexpr int kBadCommandLine = 3;
inline constexpr int kCannotStart = 4;
inline constexpr std::size_t kMaxParallel = 1'000'000;

// args is the whole argument vector, program name first (it may be empty).
// -h and -help give the usage text with status 0; any mistake or an
// argument that is not an option gives the message, the usage text and
// status 3.
std::variant<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args);

void printUsage(std::string& err, std::string_view programName);

// The default -listen value, "127.0.0.1:9763".
Address defaultListenAddress();

}  // namespace statprobe::exporter
