// SPDX-License-Identifier: MIT
#include "settings.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "statprobe/report.h"
#include "statprobe/text.h"

namespace statprobe::cli {
namespace {

constexpr std::string_view kDefaultProgramName = "statprobe";
constexpr int64_t kMaxPort = 65535;
// The largest time limit whose nanoseconds fit a signed 64-bit count.
constexpr int64_t kMaxTimeoutMillis = std::numeric_limits<int64_t>::max() / 1'000'000;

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
  std::variant<std::string Options::*, int64_t Options::*, bool Options::*> value;
};

// Registration order.
const Option kOptions[] = {
    {"ip", &Options::ip},        {"port", &Options::port},     {"timeout", &Options::timeout},
    {"help", &Options::help},    {"indent", &Options::indent},
};

const Option* findOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::optional<bool> parseSwitch(std::string_view value) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

DecimalStatus parseIntegerLiteral(std::string_view text, int64_t& value) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return DecimalStatus::Syntax;
  unsigned base = 10;
  if (text[0] == '0') {
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      base = 8, text.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return DecimalStatus::Syntax;
    }
    if (digit >= base) return DecimalStatus::Syntax;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) return DecimalStatus::Range;
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresOk(whole)) return DecimalStatus::Syntax;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return DecimalStatus::Range;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return DecimalStatus::Ok;
}

namespace {

Exit usageExit(int status, std::string message, std::string_view programName) {
  Exit exit{status, std::move(message)};
  printUsage(exit.err, programName);
  return exit;
}

// Reads the options into parsed; on a syntax error or "h", the exit.
std::optional<Exit> parseOptions(std::span<const std::string_view> args, std::string_view programName,
                                 Options& parsed) {
  const auto fail = [&](std::string message) { return usageExit(2, std::move(message) + "\n", programName); };
  while (!args.empty()) {
    const std::string_view argument = args.front();
    if (argument.size() < 2 || argument[0] != '-') return std::nullopt;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) return std::nullopt;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(argument));
    args = args.subspan(1);

    std::optional<std::string_view> value;
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      if (name == "h") return usageExit(0, {}, programName);
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (const auto* flag = std::get_if<bool Options::*>(&option->value)) {
      const std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      parsed.*(*flag) = *on;
      continue;
    }
    if (!value && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
    }
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (const auto* text = std::get_if<std::string Options::*>(&option->value)) {
      parsed.*(*text) = std::string(*value);
      continue;
    }
    int64_t number = 0;
    if (const DecimalStatus status = parseIntegerLiteral(*value, number); status != DecimalStatus::Ok) {
      return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                  (status == DecimalStatus::Range ? "value out of range" : "parse error"));
    }
    parsed.*std::get<int64_t Options::*>(option->value) = number;
  }
  return std::nullopt;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Environment readEnvironment() {
  return {environmentValue("SP_IP"), environmentValue("SP_PORT"), environmentValue("SP_TIMEOUT")};
}

void printUsage(std::string& err, std::string_view programName) {
  err.append("Usage of ").append(programName).append(":\n");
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
  if (auto exit = parseOptions(args.empty() ? args : args.subspan(1), programName, options)) return *exit;

  Settings settings;
  if (!options.ip.empty()) {
    settings.IP = options.ip;
  } else if (!environment.SP_IP.empty()) {
    settings.IP = environment.SP_IP;
  } else {
    return settingFailure("please specify an IP");
  }

  if (options.port > 0) {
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

  if (options.help) return usageExit(1, {}, programName);
  settings.INDENT = options.indent;
  return settings;
}

Request requestOf(const Settings& settings) {
  return {.Game = {}, .IP = settings.IP, .Port = settings.PORT, .Timeout = std::chrono::milliseconds(settings.TIMEOUT)};
}

Exit report(const Settings& settings, const Result<Detection>& detection, ReportSink& out) {
  if (!detection.ok()) return {2, "failed to query: " + detection.error().text() + "\n\n"};
  const results document{detection.value().protocol, detection.value().response};
  if (settings.INDENT) {
    writeJsonIndented(document, "", "   ", out);
  } else {
    writeJson(document, out);
  }
  out += "\n\n";
  if (Result<void> written = out.flush(); !written.ok()) return writeFailure(written.error());
  return {};
}

Exit writeFailure(const Error& reason) { return {2, "failed to write the report: " + reason.text() + "\n\n"}; }

}  // namespace statprobe::cli
