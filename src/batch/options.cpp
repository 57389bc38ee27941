// SPDX-License-Identifier: MIT
#include "batch/options.h"

#include <limits>
#include <optional>

#include "batch/targets.h"
#include "statprobe/text.h"
#include "settings.h"

namespace statprobe::batch {
namespace {


constexpr std::string_view kDefaultProgramName = "statprobe-batch";
// The largest time limit whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxTimeoutMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

enum class Name { Timeout, Parallel, Format, Dns };

struct Flag {
  std::string_view name;
  Name which;
};

constexpr Flag kFlags[] = {
    {"timeout", Name::Timeout}, {"parallel", Name::Parallel}, {"format", Name::Format}, {"dns", Name::Dns}};

const Flag* findFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// A name from the command line as it is when it is plain printable ASCII,
// as statprobe shows it, and quoted otherwise so no control byte reaches
// the terminal.
std::string shown(std::string_view text) {
  for (const char c : text) {
    if (c <= ' ' || c >= 0x7F) return quote(text);
  }
  return std::string(text);
}

CommandLineExit usageExit(int status, std::string message, std::string_view programName) {
  CommandLineExit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + std::string(why);
}

// The value's own check; the message on failure.
std::optional<std::string> setValue(Options& options, Name which, std::string_view name, std::string_view value) {
  if (which == Name::Format) {
    if (value == "json") {
      options.format = Format::Json;
    } else if (value == "prometheus") {
      options.format = Format::Prometheus;
    } else {
      return invalidValue(value, name, "must be json or prometheus");
    }
    return std::nullopt;
  }
  if (which == Name::Dns) {
    const auto address = ParseAddress(value);
    if (!address.ok()) return invalidValue(value, name, address.error().text());
    options.dns = std::string(value);
    return std::nullopt;
  }
  int64_t number = 0;
  if (const DecimalStatus status = cli::parseIntegerLiteral(value, number); status != DecimalStatus::Ok) {
    return invalidValue(value, name, status == DecimalStatus::Range ? "value out of range" : "parse error");
  }
  if (which == Name::Timeout) {
    if (number < 0 || number > kMaxTimeoutMillis) {
      return "timeout " + std::to_string(number) + " is out of range (0 to " + std::to_string(kMaxTimeoutMillis) +
             " milliseconds)";
    }
    options.timeoutMillis = number;
    return std::nullopt;
  }
  if (number < 1 || static_cast<uint64_t>(number) > kMaxParallel) {
    return "parallel " + std::to_string(number) + " is out of range (1 to " + std::to_string(kMaxParallel) + ")";
  }
  options.parallel = static_cast<std::size_t>(number);
  return std::nullopt;
}

}  // namespace

void printUsage(std::string& err, std::string_view programName) {
  err.append("Usage of ").append(programName).append(":\n");
  err.append("  ").append(programName).append(" [options] [FILE...]\n");
  err.append(
      "  -dns string\n"
      "    \tDNS server HOST[:PORT] for every lookup (default: the system's resolver configuration)\n"
      "  -format string\n"
      "    \tOutput format: json (one object a line) or prometheus (default \"json\")\n"
      "  -help\n"
      "    \tDisplays this help message\n"
      "  -parallel int\n"
      "    \tTargets in flight at once (default 256)\n"
      "  -timeout int\n"
      "    \tTimeout per operation in milliseconds (default 1000)\n");
}

std::variant<Options, CommandLineExit> parseCommandLine(std::span<const std::string_view> args) {
  const std::string_view programName = args.empty() ? kDefaultProgramName : args.front();
  const auto fail = [&](std::string message) {
    return usageExit(kCommandLineStatus, std::move(message) + "\n", programName);
  };
  if (!args.empty()) args = args.subspan(1);

  Options options;
  while (!args.empty()) {
    const std::string_view argument = args.front();
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) {  // "--" ends the options
        args = args.subspan(1);
        break;
      }
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + shown(argument));
    args = args.subspan(1);

    std::optional<std::string_view> value;
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") return usageExit(0, {}, programName);
    const Flag* flag = findFlag(name);
    if (flag == nullptr) return fail("flag provided but not defined: -" + shown(name));
    if (!value && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
    }
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (auto message = setValue(options, flag->which, name, *value)) return fail(std::move(*message));
  }
  for (const std::string_view file : args) options.files.emplace_back(file);
  return options;
}

}  // namespace statprobe::batch
