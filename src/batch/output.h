// SPDX-License-Identifier: MIT
// The results of a run as text: one NDJSON line per target, or the
// Prometheus text exposition format (0.0.4), and where that text goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "statprobe/result.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

// Where the results go. A write either takes all of the text or fails
// with the reason; a failed output stays failed.
class Output {
 public:
  virtual ~Output() = default;
  virtual Result<void> write(std::string_view text) = 0;
};

// A descriptor it does not own, written with write(2) until done.
class DescriptorOutput final : public Output {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  Result<void> write(std::string_view text) override;

 private:
  int fd_;
};

// The run's message for an output that failed with this reason.
Error failedWrite(const Error& reason);

// ---- json -------------------------------------------------------------------

// The report's string escaping, appended to out with its quotes.

// A duration in milliseconds as a decimal number, exact to the
// nanosecond, without trailing zeros: "12.5", "0.000001", "3".
std::string millisecondsText(Duration duration);

// One NDJSON line, line feed included:
//   {"Target":…,"Protocol":…,"Name":…,"Players":…,"Raw":…,"Latency":…}
//   {"Target":…,"Error":…}
std::string jsonLine(const Outcome& outcome);
std::string jsonInvalidLine(std::string_view target, std::string_view why);

// ---- prometheus -------------------------------------------------------------

// A label value as the format wants it: backslash, double quote and line
// feed escaped, each byte that does not begin valid UTF-8 as U+FFFD.
void appendLabelValue(std::string& out, std::string_view value);

// A duration in seconds, exact to the nanosecond: "0.0125", "2".
std::string secondsText(Duration duration);

// The exposition format wants each metric's samples together after its
// HELP and TYPE, while results come in completion order; so the samples
// are kept per metric and the whole text is written by finish(). Up to
// kMemoryBytes of samples stay in memory; past that every metric's
// samples go on in an unnamed temporary file (O_TMPFILE in $TMPDIR or
// /tmp), so memory stays bounded however many targets there are.
class PrometheusWriter {
 public:
  static constexpr std::size_t kMemoryBytes = 1 << 20;

  PrometheusWriter();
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
  struct Family;
  Result<void> append(std::size_t family, std::string_view labels, std::string_view value);
  Result<void> spill();

  std::vector<Family> families_;
  std::size_t inMemory_ = 0;
  int64_t invalidLines_ = 0;
  std::unordered_set<std::string> targets_;
};

}  // namespace statprobe::batch
