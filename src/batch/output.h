// SPDX-License-Identifier: MIT
// The results of a run as text: one NDJSON line per target, or the
// Prometheus text exposition format (0.0.4), and where that text goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "batch/favicons.h"
#include "common/output.h"
#include "common/prometheus.h"
#include "statprobe/result.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

using cli::DescriptorOutput;
using cli::Output;

// The run's message for an output that failed with this reason.
Error failedWrite(const Error& reason);

// ---- json -------------------------------------------------------------------

// The report's string escaping, appended to out with its quotes.

// A duration in milliseconds as a decimal number, exact to the
// nanosecond, without trailing zeros: "12.5", "0.000001", "3".
std::string millisecondsText(Duration duration);

// The ErrorKind of an input line that is no valid target.
inline constexpr std::string_view kInvalidKind = "invalid";

// One NDJSON line, line feed included:
//   {"Target":…,"Protocol":…,"Name":…,"Players":…,"Raw":…,"MOTD":…,"Version":…,"Latency":…}
//   {"Target":…,"Error":…,"ErrorKind":…}
// ErrorKind is the error's kind by errorKindName ("timeout", "decode", …),
// and each entry of Attempts has its own beside its Error.
// A target of a game has "Game" (the game's id) right after "Target".
// Written to out as it is produced, in pieces of at most kLineBuffer bytes:
// a line that fits goes out in one write, a longer one (a huge server name)
// is never held whole. The error is the output's reason unchanged. When
// memory runs out before any of the line went out, the line is the
// target's error "out of memory" instead and outOfMemory is set; should it
// run out later, the line is ended where it stands.
// With -favicons, an answer's line may leave out Raw's Favicon, or end with
// "FaviconNote" (after Latency and Attempts): why its favicon was left as
// sent. A caller writing many lines may lend lineBuffer (kLineBuffer bytes,
// kept by it) for the pieces; without one the line allocates its own.
inline constexpr std::size_t kLineBuffer = 64 * 1024;
Result<void> writeJsonLine(Output& out, Outcome&& outcome, bool& outOfMemory, const FaviconEdit& favicon = {},
                           std::span<char> lineBuffer = {});
// The same line as a string.
std::string jsonLine(const Outcome& outcome);
std::string jsonInvalidLine(std::string_view target, std::string_view why);

// ---- prometheus -------------------------------------------------------------

using cli::appendLabelValue;
using cli::secondsText;

// The run's metrics: the exporter's probe families (common/prometheus.h)
// with a target label, one probe per target (its duration from the
// target's start to its result; an invalid line is probe_success 0 with
// statprobe_failure{reason="invalid"}), the attempt families only with
// -attempts, and statprobe_invalid_lines, written whole by finish() (see
// cli::FamilyWriter for how memory stays bounded).
class PrometheusWriter {
 public:
  static constexpr std::size_t kMemoryBytes = cli::FamilyWriter::kMemoryBytes;

  // With attempts, the families of each protocol's attempt too.
  explicit PrometheusWriter(bool attempts = false);
  ~PrometheusWriter();
  PrometheusWriter(const PrometheusWriter&) = delete;
  PrometheusWriter& operator=(const PrometheusWriter&) = delete;

  // Whether a target of this text was added already: a series may appear
  // once only, so a repeated target is left out by the caller.
  bool seen(const std::string& target);

  // Errors are whole messages: a temporary file that failed, or
  // failedWrite() of the output.
  Result<void> add(const Outcome& outcome);
  Result<void> addInvalid(std::string_view target);
  Result<void> finish(Output& out);

 private:
  bool attempts_;
  cli::FamilyWriter families_;
  int64_t invalidLines_ = 0;
  std::unordered_set<std::string> targets_;
};

}  // namespace statprobe::batch
