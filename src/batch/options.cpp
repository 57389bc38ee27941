// SPDX-License-Identifier: MIT
#include "batch/options.h"

#include <limits>
#include <optional>

#include "batch/targets.h"
#include "statprobe/text.h"
#include "common/options.h"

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

CommandLineExit usageExit(int status, std::string message, std::string_view programName) {
  CommandLineExit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

// The value's own check; the message on failure.
std::optional<std::string> setValue(Options& options, Name which, std::string_view name, std::string_view value) {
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
  if (which == Name::Dns) {
    const auto address = ParseAddress(value);
    if (!address.ok()) return cli::invalidValue(value, name, address.error().text());
    options.dns = std::string(value);
    return std::nullopt;
  }
  int64_t number = 0;
  if (auto message = cli::readInteger(value, name, number)) return message;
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

  static constexpr std::string_view kHelpNames[] = {"h", "help"};
  std::vector<cli::OptionSpec> specs;
  for (const Flag& flag : kFlags) specs.push_back({flag.name, cli::OptionKind::Value});
  Options options;
  const cli::OptionsEnd end = cli::parseOptions(
      args, specs, cli::OptionStyle{kHelpNames, /*quoteUnprintable=*/true},
      [&](const cli::OptionSpec& spec, std::string_view value) {
        return setValue(options, findFlag(spec.name)->which, spec.name, value);
      });
  if (end.kind == cli::OptionsEnd::Kind::Help) return usageExit(0, {}, programName);
  if (end.kind == cli::OptionsEnd::Kind::Failed) return fail(end.message);
  args = end.rest;
  for (const std::string_view file : args) options.files.emplace_back(file);
  return options;
}

}  // namespace statprobe::batch
