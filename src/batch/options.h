// SPDX-License-Identifier: MIT
// The command line of statprobe-batch: options in the style of statprobe
// (one or two dashes, -name=value or -name value), then the input files.
// Nothing here touches the network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/favicons.h"
#include "common/dns.h"

namespace statprobe::batch {

enum class Format { Json, Prometheus };

// -shard K/N: the targets whose text hashes into shard K of N.
struct Shard {
  uint32_t index = 0;
  uint32_t count = 1;  // 1: every target
};

struct Options {
  int64_t timeoutMillis = 1000;
  std::size_t parallel = 256;
  Format format = Format::Json;
  unsigned threads = 1;  // event loops, each on a thread of its own
  unsigned retries = 0;  // resends of an unanswered UDP request
  int64_t rate = 0;      // new targets a second at most, from 1; 0 (no -rate) for no limit
  Shard shard;
  bool summary = false;  // -s: one line of figures on standard error at the end
  bool progress = false;  // -progress: the progress line even where it is not drawn by itself
  // -protocols: the names to try, highest priority first; empty for the usual ones.
  std::vector<std::string> protocols;
  bool rules = false;     // -rules: Source and GoldSrc also ask for the rules
  bool attempts = false;  // -attempts: every attempt runs to its end and is listed
  // -favicons keep|drop|DIR (json only): with Directory, faviconDirectory is DIR as given.
  FaviconMode favicons = FaviconMode::Keep;
  std::string faviconDirectory;
  // The -dns value as given and parsed (HOST[:PORT]); empty for the
  // system's resolver configuration.
  cli::DnsOption dns;
  std::vector<std::string> files;  // empty: standard input; "-" is standard input too
  // -game: the game of every target whose line names none; empty for none.
  std::string game;
  bool listGames = false;  // -games: the list of games on standard output, nothing else
  std::string gamesFile;   // -games-file: rows that add or mend games; empty for none
};

// What the process writes to standard error and the status it ends with,
// when the command line settles the run by itself (help or a mistake).
struct CommandLineExit {
  int status = 0;
  std::string err;
};

inline constexpr int kCommandLineStatus = 3;
inline constexpr std::size_t kMaxParallel = 1'000'000;
inline constexpr unsigned kMaxThreads = 256;
inline constexpr unsigned kMaxRetries = 100;
inline constexpr int64_t kMaxRate = 10'000'000;
inline constexpr uint32_t kMaxShards = 1'000'000;

// args is the whole argument vector, program name first (it may be empty).
// -h and -help give the usage text with status 0; any mistake gives its
// message, a blank line-free usage text and status 3.
std::variant<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args);

// Appends the usage text for the program name as invoked.
void printUsage(std::string& err, std::string_view programName);

}  // namespace statprobe::batch
