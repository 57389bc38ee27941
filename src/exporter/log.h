// SPDX-License-Identifier: MIT
// The exporter's log: logfmt lines (key=value pairs, one event a line) on
// standard error, which journald keeps. A failed probe is one line at
// level warn; every probe, answered or not, is a line at level debug. The
// threshold is -log.level (info by default, so failed probes show).
//
// A value is written bare when it is printable ASCII without a space, a
// quote, an equals sign or a backslash; any other value is quoted, with
// quotes, backslashes, control bytes and invalid UTF-8 escaped as messages
// escape them (internal/text.h), so a line never holds a raw control byte
// or a line feed from a server or a client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace statprobe::exporter {

enum class LogLevel { Debug, Info, Warn, Error };

// "debug", "info", "warn", "error"; nothing for another name.
std::optional<LogLevel> logLevelNamed(std::string_view name);
std::string_view logLevelName(LogLevel level);

using LogField = std::pair<std::string_view, std::string_view>;

// One line: ts=… (UTC, milliseconds) level=… then the fields in order, and
// a line feed.
std::string logfmtLine(std::string_view timestamp, LogLevel level, const std::vector<LogField>& fields);

// A value as logfmt wants it: bare, or quoted and escaped.
void appendLogfmtValue(std::string& out, std::string_view value);

class Logger {
 public:
  // write takes each whole line; it is called on the caller's thread.
  Logger(LogLevel threshold, std::function<void(std::string_view)> write)
      : threshold_(threshold), write_(std::move(write)) {}

  // Whether a line at level is written (never without a write).
  bool enabled(LogLevel level) const { return write_ && level >= threshold_; }
  void log(LogLevel level, const std::vector<LogField>& fields) const;

 private:
  LogLevel threshold_;
  std::function<void(std::string_view)> write_;
};

}  // namespace statprobe::exporter
