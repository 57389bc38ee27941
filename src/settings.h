// SPDX-License-Identifier: MIT
// The command line: settles the four settings from the options and the
// environment, or says what the process must print and with which status.
// Nothing here touches the network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/options.h"
#include "statprobe/report.h"
#include "statprobe/statprobe.h"
#include "internal/text.h"

namespace statprobe::cli {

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

// The status the process ends with and what it writes to standard error.
// Standard output carries only the report, which is streamed (see report).
struct Exit {
  int status = 0;
  std::string err;
};

// args is the whole argument vector, program name first (it may be empty).
std::variant<Settings, Exit> loadSettings(std::span<const std::string_view> args, const Environment& environment);

// Appends the usage text for the program name as invoked.
void printUsage(std::string& err, std::string_view programName);

// The request of one detection for the settings.
Request requestOf(const Settings& settings);

// Writes the report of a successful detection and "\n\n" into out and flushes
// it. The exit is status 0, the failure message of a detection that failed
// (nothing is written), or that of a report out could not take.
Exit report(const Settings& settings, const Result<Detection>& detection, ReportSink& out);

// Status 2 and "failed to write the report: <reason>\n\n".
Exit writeFailure(const Error& reason);

}  // namespace statprobe::cli
