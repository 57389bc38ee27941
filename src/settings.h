// The command line: settles the four settings from the options and the
// environment, or says what the process must print and with which status.
// Nothing here touches the network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "statprobe/statprobe.h"

namespace statprobe::internal {
enum class DecimalStatus;  // internal/text.h
}

namespace statprobe::cli {

// An integer literal as the options take it: optional sign, then decimal
// digits, or 0x/0o/0b and digits of that base, or a leading 0 and octal
// digits; single underscores between digits. It must fit a signed 64-bit
// number; value is set only on Ok.
internal::DecimalStatus parseIntegerLiteral(std::string_view text, int64_t& value);

struct Settings {
  std::string IP;
  uint16_t PORT = 0;
  int64_t TIMEOUT = 0;  // milliseconds
  bool INDENT = false;
};

// SP_IP, SP_PORT and SP_TIMEOUT; an unset variable reads as empty.
struct Environment {
  std::string SP_IP;
  std::string SP_PORT;
  std::string SP_TIMEOUT;
};
Environment readEnvironment();

// What the process writes and the status it ends with.
struct Exit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// args is the whole argument vector, program name first (it may be empty).
std::variant<Settings, Exit> loadSettings(std::span<const std::string_view> args, const Environment& environment);

// Appends the usage text for the program name as invoked.
void printUsage(std::string& err, std::string_view programName);

// The request of one detection for the settings.
Request requestOf(const Settings& settings);

// The report of a detection, or its failure message.
Exit report(const Settings& settings, const Result<Detection>& detection);

}  // namespace statprobe::cli
