// SPDX-License-Identifier: MIT
#include "exporter/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/text.h"

namespace statprobe::exporter {
namespace {

// Builds logfmt lines and passes each one whole to the logger's callback. Logger::log checks the
// threshold first, so a dropped line costs neither a clock reading nor any formatting; otherwise
// nowText gives the time, logfmtLine joins the fields and appendLogfmtValue quotes what bare turns
// down. This table is indexed by the numeric value of LogLevel in both directions, so its order
// must stay that of the enum.
constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error"};

bool bare(std::string_view value) {
  // An empty value is quoted, so it shows as key="" and not as a key with nothing after it.
  if (value.empty()) return false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

std::string nowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from one clock reading; two readings could fall on either side
  // of a second.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view logLevelName(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

void appendLogfmtValue(std::string& out, std::string_view value) {
  if (bare(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  out.append(escapeForMessage(value));
  out.push_back('"');
}

std::string logfmtLine(std::string_view timestamp, LogLevel level, const std::vector<LogField>& fields) {
  std::string line = "ts=";
  line.append(timestamp).append(" level=").append(logLevelName(level));
  for (const auto& [key, value] : fields) {
    // Keys are written as they come, without quoting, so they must hold no space or equals sign.
    line.append(" ").append(key).append("=");
    appendLogfmtValue(line, value);
  }
  line.push_back('\n');
  return line;
}

void Logger::log(LogLevel level, const std::vector<LogField>& fields) const {
  if (!enabled(level)) return;
  write_(logfmtLine(nowText(), level, fields));
}

}  // namespace statprobe::exporter
