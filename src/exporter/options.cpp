// SPDX-License-Identifier: MIT
#include "exporter/options.h"

#include <limits>
#include <optional>
#include <vector>

#include "common/options.h"
#include "internal/text.h"

namespace statprobe::exporter {
namespace {

// Turns the argument vector into either filled Options or the text and status to exit with.
// parseCommandLine builds the option specs from kFlags and lets cli::parseOptions walk the
// arguments; for an option with a value, the callback finds its Name through flagNamed, and
// setValue checks the value and stores it. Help, a failed option and a leftover argument all end
// in usageExit, which puts the usage text after the message.
constexpr std::string_view kDefaultProgramName = "statprobe-exporter";
// The largest time limit whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

enum class Name { Listen, Timeout, Parallel, Connections, Allow, Dns, ScrapeMargin, LogLevel, GamesFile };

struct Flag {
  std::string_view name;
  Name which;
};

// Both the specs given to the parser and the lookup in flagNamed come from this table. A new
// option needs a row here, a Name, a case in setValue and its lines in printUsage.
constexpr Flag kFlags[] = {
    {"listen", Name::Listen},           {"timeout", Name::Timeout}, {"parallel", Name::Parallel},
    {"connections", Name::Connections}, {"allow", Name::Allow},     {"dns", Name::Dns},
    {"scrape-margin", Name::ScrapeMargin}, {"log.level", Name::LogLevel}, {"games-file", Name::GamesFile},
};

// The names looked up come from specs built out of kFlags, so the loop finds them; the last return
// is there because the function must return something.
Name flagNamed(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return flag.which;
  }
  return Name::Listen;
}

CommandLineExit usageExit(int status, std::string message, std::string_view programName) {
  CommandLineExit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

// For example "parallel 0 is out of range (1 to 1000000)"; a unit, when given, follows the upper
// bound inside the parentheses.
std::string outOfRange(std::string_view what, int64_t number, int64_t low, int64_t high, std::string_view unit = "") {
  std::string text = std::string(what) + " " + std::to_string(number) + " is out of range (" + std::to_string(low) +
                     " to " + std::to_string(high);
  if (!unit.empty()) text.append(" ").append(unit);
  return text + ")";
}

// IP:PORT, [IPv6]:PORT; port 0 for any free port.
Result<Address> parseListen(std::string_view value) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:0" splits into "[::1]" and
  // "0".
  const auto colon = value.rfind(':');
  if (colon != std::string_view::npos && value.substr(colon + 1) == "0") {
    auto host = ParseHost(value.substr(0, colon));
    if (!host.ok()) return host.error();
    if (!host.value().literal) return Error("the address must be an IP address and a port");
    return host;
  }
  auto address = ParseAddress(value);
  if (!address.ok()) return address.error();
  // Only a value that ends in exactly ":0" asks for any free port, above; a port that comes out as
  // 0 here is refused.
  if (!address.value().literal || address.value().port == 0) return Error("the address must be an IP address and a port");
  return address;
}

// Gives nothing on success and the message otherwise. Options with a text value are finished in
// the first switch; the numeric ones leave it through default, share one integer read and get
// their range checks in the second.
std::optional<std::string> setValue(Options& options, Name which, std::string_view name, std::string_view value) {
  switch (which) {
    case Name::Listen: {
      auto address = parseListen(value);
      if (!address.ok()) return cli::invalidValue(value, name, address.error().text());
      options.listen = std::move(address).value();
      return std::nullopt;
    }
    case Name::Allow: {
      auto list = AllowList::Parse(value);
      if (!list.ok()) return cli::invalidValue(value, name, list.error().text());
      options.allow = std::move(list).value();
      // The text is stored beside the parsed list, which keeps only bytes and prefix lengths and
      // not the spelling that was given.
      options.allowText = std::string(value);
      return std::nullopt;
    }
    case Name::LogLevel: {
      const auto level = logLevelNamed(value);
      if (!level) return cli::invalidValue(value, name, "not one of debug, info, warn, error");
      options.logLevel = *level;
      return std::nullopt;
    }
    case Name::Dns:
      return cli::readDnsOption(value, name, options.dns);
    case Name::GamesFile:
      if (value.empty()) return cli::invalidValue(value, name, "want a file");
      options.gamesFile = std::string(value);
      return std::nullopt;
    default:
      break;
  }
  int64_t number = 0;
  if (auto message = cli::readInteger(value, name, number)) return message;
  switch (which) {
    case Name::Timeout:
      // Zero is accepted here and for scrape-margin, unlike the two counts below, which start at
      // 1. kMaxMillis is 9223372036854.
      if (number < 0 || number > kMaxMillis) return outOfRange("timeout", number, 0, kMaxMillis, "milliseconds");
      options.timeoutMillis = number;
      break;
    case Name::ScrapeMargin:
      if (number < 0 || number > kMaxMillis) return outOfRange("scrape-margin", number, 0, kMaxMillis, "milliseconds");
      options.scrapeMarginMillis = number;
      break;
    case Name::Parallel:
      // The test against 1 comes first, so the cast to unsigned sees only positive numbers.
      if (number < 1 || static_cast<uint64_t>(number) > kMaxParallel) {
        return outOfRange("parallel", number, 1, static_cast<int64_t>(kMaxParallel));
      }
      options.parallel = static_cast<std::size_t>(number);
      break;
    // The other names have returned from the first switch or have a case above. A new numeric
    // option without its own case would be stored as connections.
    default:  // Connections
      if (number < 1 || static_cast<uint64_t>(number) > kMaxParallel) {
        return outOfRange("connections", number, 1, static_cast<int64_t>(kMaxParallel));
      }
      options.connections = static_cast<std::size_t>(number);
      break;
  }
  return std::nullopt;
}

}  // namespace

Address defaultListenAddress() {
  // The text is a fixed IP literal with a port, so the result is taken without a check.
  Address address = ParseAddress("127.0.0.1:" + std::to_string(kDefaultPort)).value();
  return address;
}

// Appends and does not clear, so a caller can put its message into err first and have the usage
// text follow it.
void printUsage(std::string& err, std::string_view programName) {
  err.append("Usage of ").append(programName).append(":\n");
  err.append("  ").append(programName).append(" [options]\n");
  err.append(
      "  -allow string\n"
      "    \tNetworks that may be probed, CIDR,CIDR,... (default: every address)\n"
      "  -connections int\n"
      "    \tHTTP connections open at once (default 1024)\n"
      "  -dns string\n"
      "    \tDNS server HOST[:PORT] for every lookup (default: the system's resolver configuration)\n"
      "  -games-file string\n"
      "    \tA file of game rows that add or mend games, read after the shipped list and $STATPROBE_GAMES\n"
      "  -help\n"
      "    \tDisplays this help message\n"
      "  -listen string\n"
      "    \tAddress and port to serve HTTP on (default \"127.0.0.1:9763\")\n"
      "  -log.level string\n"
      "    \tLog at this level and above: debug (every probe), info, warn (failed probes), error (default \"info\")\n"
      "  -parallel int\n"
      "    \tProbes in flight at once (default 256)\n"
      "  -scrape-margin int\n"
      "    \tMilliseconds of a scrape's time limit left for the answer (default 500)\n"
      "  -timeout int\n"
      "    \tTimeout per operation in milliseconds (default 1000)\n");
}

std::variant<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args) {
  const std::string_view programName = args.empty() ? kDefaultProgramName : args.front();
  const auto fail = [&](std::string message) {
    return usageExit(kBadCommandLine, std::move(message) + "\n", programName);
  };
  // subspan(1) on an empty span is undefined behaviour, hence the test. What remains is only the
  // arguments after the program name.
  if (!args.empty()) args = args.subspan(1);

  static constexpr std::string_view kHelpNames[] = {"h", "help"};
  std::vector<cli::OptionSpec> specs;
  for (const Flag& flag : kFlags) specs.push_back({flag.name, cli::OptionKind::Value});
  Options options;
  // Set before parsing, so that -listen replaces it and leaving the option out keeps it.
  options.listen = defaultListenAddress();
  const cli::OptionsEnd end = cli::parseOptions(
      args, specs, cli::OptionStyle{kHelpNames, /*quoteUnprintable=*/true},
      [&](const cli::OptionSpec& spec, std::string_view value) {
        return setValue(options, flagNamed(spec.name), spec.name, value);
      });
  // With an empty message err holds the usage text alone; fail, in contrast, puts its message and
  // a line feed before it.
  if (end.kind == cli::OptionsEnd::Kind::Help) return usageExit(0, {}, programName);
  if (end.kind == cli::OptionsEnd::Kind::Failed) return fail(end.message);
  if (!end.rest.empty()) return fail("unexpected argument: " + quote(end.rest.front()));
  return options;
}

}  // namespace statprobe::exporter
