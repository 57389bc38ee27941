// SPDX-License-Identifier: MIT
#include "settings.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "statprobe/report.h"
#include "internal/text.h"

namespace statprobe::cli {
namespace {

// Settles the settings of one run from the command line and the environment, and turns a
// detection's outcome into output and an exit status. loadSettings parses the options first, then
// settles address, port and time limit in that order, and the first problem ends it with an Exit.
// Messages for standard error are only collected in Exit for the caller to write; the report alone
// goes straight to the sink it is given. Status 1 stands for unusable settings, 2 for a syntax
// error, a failed query or a failed write.
constexpr std::string_view kDefaultProgramName = "statprobe";
constexpr int64_t kMaxPort = 65535;
// The largest time limit whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxTimeoutMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

// Raw option values before any range check. An empty ip and a port of 0 double as "not given", and
// the wide integers let an oversized number reach the check in loadSettings instead of wrapping.
struct Options {
  std::string ip;
  int64_t port = 0;
  int64_t timeout = 5;
  bool help = false;
  bool indent = false;
};

// An option and where its value goes: a text, a whole number or a switch.
struct Option {
  std::string_view name;
  // The member pointer's type also decides how the value is read, so a new option needs a field,
  // an entry in kOptions and its lines in printUsage.
  std::variant<std::string Options::*, int64_t Options::*, bool Options::*> value;
};

// Registration order.
const Option kOptions[] = {
    {"ip", &Options::ip},        {"port", &Options::port},     {"timeout", &Options::timeout},
    {"help", &Options::help},    {"indent", &Options::indent},
};

const Option& optionNamed(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return option;
  }
  // Names from optionSpecs come from the same table and are found above; this only gives the
  // function something to return for another name.
  return kOptions[0];
}

std::vector<OptionSpec> optionSpecs() {
  std::vector<OptionSpec> specs;
  for (const Option& option : kOptions) {
    const bool isSwitch = std::holds_alternative<bool Options::*>(option.value);
    specs.push_back({option.name, isSwitch ? OptionKind::Switch : OptionKind::Value});
  }
  return specs;
}

// The message comes before the usage text; an empty one leaves the usage alone, as the help exits
// want.
Exit usageExit(int status, std::string message, std::string_view programName) {
  Exit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

// Reads the options into parsed; on a syntax error or "h", the exit.
std::optional<Exit> parseOptions(std::span<const std::string_view> args, std::string_view programName,
                                 Options& parsed) {
  // Only "h" is a help name here. "help" is an ordinary switch in kOptions, so -help lets parsing
  // go on and loadSettings acts on it later.
  static constexpr std::string_view kHelpNames[] = {"h"};
  const std::vector<OptionSpec> specs = optionSpecs();
  const OptionStyle style{kHelpNames, /*quoteUnprintable=*/false};
  // Stores one value through the option's member pointer; a returned text is the reason the value
  // was refused.
  const auto take = [&](const OptionSpec& spec, std::string_view value) -> std::optional<std::string> {
    const Option& option = optionNamed(spec.name);
    if (const auto* flag = std::get_if<bool Options::*>(&option.value)) {
      parsed.*(*flag) = value == "true";
      return std::nullopt;
    }
    if (const auto* text = std::get_if<std::string Options::*>(&option.value)) {
      parsed.*(*text) = std::string(value);
      return std::nullopt;
    }
    return readInteger(value, spec.name, parsed.*std::get<int64_t Options::*>(option.value));
  };
  // The cli:: prefix is needed because the bare name would find this function first.
  const OptionsEnd end = cli::parseOptions(args, specs, style, take);
  switch (end.kind) {
    case OptionsEnd::Kind::Done:
      return std::nullopt;
    case OptionsEnd::Kind::Help:
      return usageExit(0, {}, programName);
    case OptionsEnd::Kind::Failed:
      break;
  }
  return usageExit(2, end.message + "\n", programName);
}

std::string environmentValue(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Environment readEnvironment() {
  // Filled by position, so the order must match Environment's fields.
  return {environmentValue("SP_IP"), environmentValue("SP_PORT"), environmentValue("SP_TIMEOUT")};
}

void printUsage(std::string& err, std::string_view programName) {
  err.append("Usage of ").append(programName).append(":\n");
  // Written out by hand: the default shown for -timeout repeats the one in Options, and the two
  // must change together.
  err.append(
      "  -help\n"
      "    \tDisplays this help message\n"
      "  -indent\n"
      "    \tShould the output be indented\n"
      "  -ip string\n"
      "    \tRequired: IP address to query [env: SP_IP]\n"
      "  -port int\n"
      "    \tRequired: Port number to test [env: SP_PORT]\n"
      "  -timeout int\n"
      "    \tTimeout value in milliseconds [env: SP_TIMEOUT] (default 5)\n");
}

std::variant<Settings, Exit> loadSettings(std::span<const std::string_view> args, const Environment& environment) {
  const std::string_view programName = args.empty() ? kDefaultProgramName : args.front();
  const auto settingFailure = [&](std::string message) { return usageExit(1, std::move(message) + "\n\n", programName); };

  Options options;
  // subspan(1) on an empty span is undefined, so an empty argument vector is passed on as it is.
  if (auto exit = parseOptions(args.empty() ? args : args.subspan(1), programName, options)) return *exit;

  Settings settings;
  if (!options.ip.empty()) {
    settings.IP = options.ip;
  } else if (!environment.SP_IP.empty()) {
    settings.IP = environment.SP_IP;
  } else {
    return settingFailure("please specify an IP");
  }

  // A port of 0 or below counts as not given and falls through to SP_PORT.
  if (options.port > 0) {
    // Must come before the narrowing cast: 70000 would otherwise turn into port 4464.
    if (options.port > kMaxPort) {
      return settingFailure("port " + std::to_string(options.port) + " is out of range (1 to 65535)");
    }
    settings.PORT = static_cast<uint16_t>(options.port);
  } else if (!environment.SP_PORT.empty()) {
    const auto port = parseDecimal(environment.SP_PORT, 1, kMaxPort);
    if (port.status != DecimalStatus::Ok) return settingFailure("unable to process SP_PORT (" + environment.SP_PORT + ")");
    settings.PORT = static_cast<uint16_t>(port.value);
  } else {
    return settingFailure("please specify a Port");
  }

  if (options.timeout >= 0) {
    // 9223372036854 still passes; one millisecond more would overflow the nanosecond count.
    if (options.timeout > kMaxTimeoutMillis) {
      return settingFailure("timeout " + std::to_string(options.timeout) + " is out of range (0 to " +
                            std::to_string(kMaxTimeoutMillis) + " milliseconds)");
    }
    settings.TIMEOUT = options.timeout;
  } else if (!environment.SP_TIMEOUT.empty()) {
    const auto timeout = parseDecimal(environment.SP_TIMEOUT, 0, std::numeric_limits<int32_t>::max());
    if (timeout.status != DecimalStatus::Ok) {
      return settingFailure("unable to process SP_TIMEOUT (" + environment.SP_TIMEOUT + ")");
    }
    settings.TIMEOUT = timeout.value;
  } else {
    return settingFailure("please specify a Timeout");
  }

  // Reached only with usable settings, so -help without an address reports the missing address
  // first.
  if (options.help) return usageExit(1, {}, programName);
  settings.INDENT = options.indent;
  return settings;
}

Request requestOf(const Settings& settings) {
  return {.Game = {}, .IP = settings.IP, .Port = settings.PORT, .Timeout = std::chrono::milliseconds(settings.TIMEOUT)};
}

Exit report(const Settings& settings, const Result<Detection>& detection, ReportSink& out) {
  // Checked before anything is written, so a failed detection leaves the sink untouched.
  if (!detection.ok()) return {2, "failed to query: " + detection.error().text() + "\n\n"};
  const results document{detection.value().protocol, detection.value().response};
  if (settings.INDENT) {
    writeJsonIndented(document, "", "   ", out);
  } else {
    writeJson(document, out);
  }
  out += "\n\n";
  // The writes above are not checked one by one; a sink that could not take the report is noticed
  // here, so the flush has to stay last.
  if (Result<void> written = out.flush(); !written.ok()) return writeFailure(written.error());
  return {};
}

// main uses it as well when closing standard output fails, so both failures read the same.
Exit writeFailure(const Error& reason) { return {2, "failed to write the report: " + reason.text() + "\n\n"}; }

}  // namespace statprobe::cli
