// SPDX-License-Identifier: MIT
#include "batch/options.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "batch/targets.h"
#include "internal/text.h"
#include "common/options.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {
namespace {

// Turns the command line into checked Options, or into an exit status with the text to print.
// parseCommandLine hands the names in kFlags to cli::parseOptions, whose callback passes each
// value to setValue; that picks the check by Name and stores the result. A returned message means
// refusal, and it ends up in usageExit, which puts the usage text after it. Rules that involve two
// options are checked only once the whole line is read, so the order of the options does not
// matter to them.
constexpr std::string_view kDefaultProgramName = "statprobe-batch";
// The largest time limit whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxTimeoutMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

// setValue branches on these. Parallel has no test of its own there: it is what remains after the
// others, so a new enumerator without a branch would be read as a parallel count.
enum class Name {
  Timeout, Parallel, Format, Dns, Threads, Retries, Rate, Shard, Summary, Progress, Protocols, Rules, Attempts,
  Favicons, Game, Games, GamesFile
};

// One row of the option table; the name is without its dash. A row that gives no kind takes a
// value.
struct Flag {
  std::string_view name;
  Name which;
  cli::OptionKind kind = cli::OptionKind::Value;
};

// Both the specs for the parser and findFlag read this table. A new option needs a row here, a
// Name, a branch in setValue and an entry in the text of printUsage, which is not built from the
// table.
constexpr Flag kFlags[] = {
    {"timeout", Name::Timeout}, {"parallel", Name::Parallel}, {"format", Name::Format},
    {"dns", Name::Dns},         {"threads", Name::Threads},   {"retries", Name::Retries},
    {"rate", Name::Rate},       {"shard", Name::Shard},       {"s", Name::Summary, cli::OptionKind::Switch},
    {"protocols", Name::Protocols}, {"rules", Name::Rules, cli::OptionKind::Switch},
    {"attempts", Name::Attempts, cli::OptionKind::Switch}, {"progress", Name::Progress, cli::OptionKind::Switch},
    {"favicons", Name::Favicons}, {"game", Name::Game}, {"games", Name::Games, cli::OptionKind::Switch},
    {"games-file", Name::GamesFile}};

// "name,name,…", each a protocol of the library, none twice.
std::optional<std::string> setProtocols(std::vector<std::string>& protocols, std::string_view value,
                                        std::string_view name) {
  // The list of accepted names, needed only for the error message.
  std::string known;
  for (const std::string_view each : ProtocolNames()) known.append(known.empty() ? "" : ", ").append(each);
  std::vector<std::string> chosen;
  std::size_t start = 0;
  // The test is <= so that an empty piece at the end is looked up too: "source," has size 7, and
  // after its comma start is 7, which gives one more round with an empty name. An empty value gets
  // one round in the same way.
  while (start <= value.size()) {
    // With no further comma, find returns npos and min turns it into the size. For
    // "source,minecraft_tcp" the pieces end at 6 and 20; start then becomes 21, past the size of
    // 20, and the loop ends.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view protocol = value.substr(start, comma - start);
    const auto names = ProtocolNames();
    if (std::find(names.begin(), names.end(), protocol) == names.end()) {
      return cli::invalidValue(value, name, "unknown protocol " + quote(protocol) + " (want " + known + ")");
    }
    if (std::find(chosen.begin(), chosen.end(), protocol) != chosen.end()) {
      return cli::invalidValue(value, name, "protocol " + quote(protocol) + " named twice");
    }
    // The order given is kept, since it is the order of priority.
    chosen.emplace_back(protocol);
    start = comma + 1;
  }
  // Replaced only after every name has passed, so a refused value leaves protocols untouched.
  protocols = std::move(chosen);
  return std::nullopt;
}

// "K/N" with 0 <= K < N.
std::optional<std::string> setShard(Shard& shard, std::string_view value, std::string_view name) {
  const auto slash = value.find('/');
  const auto whole = [](std::string_view digits, uint32_t& into) {
    // Seven digits make at most 9,999,999, so the sum below cannot overflow 32 bits. Leading zeros
    // count as digits: "00000001/4" is refused.
    if (digits.empty() || digits.size() > 7) return false;
    into = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      into = into * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
  };
  Shard parsed;
  // The missing slash must be tested first, as npos + 1 wraps to 0 and the whole text would be
  // read as the count. In "1/2/3" the count is "2/3", which fails at its slash.
  if (slash == std::string_view::npos || !whole(value.substr(0, slash), parsed.index) ||
      !whole(value.substr(slash + 1), parsed.count)) {
    return cli::invalidValue(value, name, "want K/N, as 0/4");
  }
  // The index counts from 0: with N = 4, 0/4 to 3/4 pass and 4/4 is refused. A count of 0 is
  // caught here as well.
  if (parsed.count < 1 || parsed.count > kMaxShards || parsed.index >= parsed.count) {
    return cli::invalidValue(value, name,
                             "want 0 <= K < N and N from 1 to " + std::to_string(kMaxShards));
  }
  shard = parsed;
  return std::nullopt;
}

// A whole number option within its range, or the message.
std::optional<std::string> setBounded(int64_t& into, std::string_view value, std::string_view name, int64_t least,
                                      int64_t most) {
  // Read into a local, so into changes only when the number is inside the range; both ends of the
  // range are allowed.
  int64_t number = 0;
  if (auto message = cli::readInteger(value, name, number)) return message;
  if (number < least || number > most) {
    return std::string(name) + " " + std::to_string(number) + " is out of range (" + std::to_string(least) + " to " +
           std::to_string(most) + ")";
  }
  into = number;
  return std::nullopt;
}

// Returns a pointer into the static table, or null for an unknown name. parseCommandLine uses the
// result without a test, which holds because the names it looks up come from specs built from this
// same table.
const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The message comes first and the usage after it. Help passes an empty message and status 0, so
// only the usage is printed.
CommandLineExit usageExit(int status, std::string message, std::string_view programName) {
  CommandLineExit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

// The value's own check; the message on failure.
std::optional<std::string> setValue(Options& options, Name which, std::string_view name, std::string_view value) {
  // Each branch returns, so the code after the last of these tests sees only Timeout and Parallel.
  // The options are written only once the value has passed its check.
  if (which == Name::Format) {
    if (value == "json") {
      options.format = Format::Json;
    } else if (value == "prometheus") {
      options.format = Format::Prometheus;
    } else {
      return cli::invalidValue(value, name, "must be json or prometheus");
    }
    return std::nullopt;
  }
  if (which == Name::Dns) return cli::readDnsOption(value, name, options.dns);
  if (which == Name::Shard) return setShard(options.shard, value, name);
  if (which == Name::Favicons) {
    if (value.empty()) return cli::invalidValue(value, name, "want keep, drop or a directory");
    // Only the exact words keep and drop are modes; any other text is taken as a path, so a
    // directory called "drop" has to be given as "./drop". Whether the directory exists is not
    // checked here.
    options.favicons = value == "keep"   ? FaviconMode::Keep
                       : value == "drop" ? FaviconMode::Drop
                                         : FaviconMode::Directory;
    // Emptied for the other two modes, so that no path from an earlier value stays behind.
    options.faviconDirectory = options.favicons == FaviconMode::Directory ? std::string(value) : std::string();
    return std::nullopt;
  }
  if (which == Name::Protocols) return setProtocols(options.protocols, value, name);
  if (which == Name::Game || which == Name::GamesFile) {
    // An empty string in these fields means that the option was not given, as the test of game and
    // protocols in parseCommandLine shows, so it cannot be accepted as a value.
    if (value.empty()) return cli::invalidValue(value, name, which == Name::Game ? "want a game's id" : "want a file");
    (which == Name::Game ? options.game : options.gamesFile) = std::string(value);
    return std::nullopt;
  }
  if (which == Name::Games) {
    options.listGames = value == "true";
    return std::nullopt;
  }
  // The conditional chooses which field to set. Any value other than "true" turns the switch off.
  if (which == Name::Summary || which == Name::Progress || which == Name::Rules || which == Name::Attempts) {
    (which == Name::Summary    ? options.summary
     : which == Name::Progress ? options.progress
     : which == Name::Rules    ? options.rules
                               : options.attempts) = value == "true";
    return std::nullopt;
  }
  if (which == Name::Threads || which == Name::Retries || which == Name::Rate) {
    int64_t number = 0;
    const int64_t most = which == Name::Threads ? kMaxThreads : which == Name::Retries ? kMaxRetries : kMaxRate;
    // Rate is read once ahead of the range check so that 0 gets a message of its own. A negative
    // rate goes on to setBounded and gets the ordinary range message.
    if (which == Name::Rate) {
      if (auto message = cli::readInteger(value, name, number)) return message;
      // No target would ever start: a mistake, never what is meant.
      if (number == 0) {
        return "rate 0 would start no target: give 1 to " + std::to_string(kMaxRate) +
               " a second, or leave -rate out for no limit";
      }
    }
    // Retries may be 0, which means no resend; threads and rate start at 1.
    const int64_t least = which == Name::Retries ? 0 : 1;
    if (auto message = setBounded(number, value, name, least, most)) return message;
    // The number is within its bounds by now and not negative, so the casts to unsigned do not
    // change its sign.
    if (which == Name::Threads) options.threads = static_cast<unsigned>(number);
    if (which == Name::Retries) options.retries = static_cast<unsigned>(number);
    if (which == Name::Rate) options.rate = number;
    return std::nullopt;
  }
  int64_t number = 0;
  if (auto message = cli::readInteger(value, name, number)) return message;
  if (which == Name::Timeout) {
    // The upper limit is 9,223,372,036,854 milliseconds; one more would overflow a signed 64-bit
    // count when turned into nanoseconds. 0 is accepted.
    if (number < 0 || number > kMaxTimeoutMillis) {
      return "timeout " + std::to_string(number) + " is out of range (0 to " + std::to_string(kMaxTimeoutMillis) +
             " milliseconds)";
    }
    options.timeoutMillis = number;
    return std::nullopt;
  }
  // The sign is tested first, so the cast to unsigned sees positive numbers only.
  if (number < 1 || static_cast<uint64_t>(number) > kMaxParallel) {
    return "parallel " + std::to_string(number) + " is out of range (1 to " + std::to_string(kMaxParallel) + ")";
  }
  options.parallel = static_cast<std::size_t>(number);
  return std::nullopt;
}

}  // namespace

// Appends to err, so a message already in it stays in front. The defaults named in the text are
// plain literals and must be changed by hand together with the values they describe.
void printUsage(std::string& err, std::string_view programName) {
  err.append("Usage of ").append(programName).append(":\n");
  err.append("  ").append(programName).append(" [options] [FILE...]\n");
  err.append(
      "  -attempts\n"
      "    \tRun every attempt to its end and list each protocol's outcome with the result\n"
      "  -dns string\n"
      "    \tDNS server HOST[:PORT] for every lookup (default: the system's resolver configuration)\n"
      "  -favicons string\n"
      "    \tMinecraft favicons: keep, drop, or a directory to write each as SHA256.png into (default \"keep\")\n"
      "  -format string\n"
      "    \tOutput format: json (one object a line) or prometheus (default \"json\")\n"
      "  -game string\n"
      "    \tThe game of every target that names none (GAME://HOST:PORT): its protocols at its query port\n"
      "  -games\n"
      "    \tList the known games with their protocols and ports, and exit\n"
      "  -games-file string\n"
      "    \tA file of game rows that add or mend games, read after the shipped list and $STATPROBE_GAMES\n"
      "  -help\n"
      "    \tDisplays this help message\n"
      "  -parallel int\n"
      "    \tTargets in flight at once (default 256)\n"
      "  -progress\n"
      "    \tAlways draw the progress line on standard error (default: on a terminal, unless the output is a pipe or socket)\n"
      "  -protocols string\n"
      "    \tProtocols to try, comma-separated, highest priority first (default \"minecraft_udp,source,minecraft_tcp\")\n"
      "  -rate int\n"
      "    \tNew targets started per second at most, spread evenly (default: no limit)\n"
      "  -retries int\n"
      "    \tResends of a UDP request that got no answer within the timeout (default 0)\n"
      "  -rules\n"
      "    \tAsk Source and GoldSrc servers for their rules too\n"
      "  -s\tPrint a summary line on standard error at the end\n"
      "  -shard K/N\n"
      "    \tOnly the targets whose text falls into shard K of N (0 <= K < N)\n"
      "  -threads int\n"
      "    \tEvent loops, each on a thread of its own (default 1)\n"
      "  -timeout int\n"
      "    \tTimeout per operation in milliseconds (default 1000)\n");
}

std::variant<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args) {
  // Also keeps front() from being called on an empty span. The first argument is the program's
  // name and is taken off before the options are parsed.
  const std::string_view programName = args.empty() ? kDefaultProgramName : args.front();
  const auto fail = [&](std::string message) {
    return usageExit(kCommandLineStatus, std::move(message) + "\n", programName);
  };
  if (!args.empty()) args = args.subspan(1);

  static constexpr std::string_view kHelpNames[] = {"h", "help"};
  // The specs are made afresh from kFlags, so an option that the parser accepts from them has a
  // row for findFlag to find.
  std::vector<cli::OptionSpec> specs;
  for (const Flag& flag : kFlags) specs.push_back({flag.name, flag.kind});
  Options options;
  const cli::OptionsEnd end = cli::parseOptions(
      args, specs, cli::OptionStyle{kHelpNames, /*quoteUnprintable=*/true},
      [&](const cli::OptionSpec& spec, std::string_view value) {
        return setValue(options, findFlag(spec.name)->which, spec.name, value);
      });
  if (end.kind == cli::OptionsEnd::Kind::Help) return usageExit(0, {}, programName);
  if (end.kind == cli::OptionsEnd::Kind::Failed) return fail(end.message);
  // What the parser leaves over are the file names.
  args = end.rest;
  // The metrics hold no favicon: another choice would do nothing there.
  if (options.format == Format::Prometheus && options.favicons != FaviconMode::Keep) {
    // The message says DIR, as the usage does, and not the path that was given.
    return fail("-favicons " + std::string(options.favicons == FaviconMode::Drop ? "drop" : "DIR") +
                " applies to -format json only");
  }
  // An empty game or an empty protocol list means that the option was absent, which works because
  // setValue refuses an empty game and setProtocols stores at least one name.
  if (!options.game.empty() && !options.protocols.empty()) {
    return fail("-game and -protocols exclude each other: a game names its protocols");
  }
  for (const std::string_view file : args) options.files.emplace_back(file);
  return options;
}

}  // namespace statprobe::batch
