// SPDX-License-Identifier: MIT
// The Prometheus text exposition format (0.0.4) as both front ends write
// it: label values, numbers, metric families grouped as the format wants
// them, and the families of a detection's answer, so statprobe-batch's
// text and statprobe-exporter's /probe answer come from one code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/output.h"
#include "statprobe/result.h"
#include "statprobe/statprobe.h"

namespace statprobe::cli {

// A label value as the format wants it: backslash, double quote and line
// feed escaped (\\, \", \n); every other control byte (0x00 to 0x1F, 0x7F),
// for which the format has no escape, and each byte that does not begin
// valid UTF-8, as U+FFFD.
void appendLabelValue(std::string& out, std::string_view value);

// A duration in units of `scale` nanoseconds as an exact decimal with up
// to `digits` decimals and no trailing zeros; negative durations are 0.
std::string fixedText(Duration duration, int64_t scale, int digits);

// A duration in seconds, exact to the nanosecond: "0.0125", "2".
std::string secondsText(Duration duration);

// A sample's labels: `{name="value",…}`, or nothing when there are none.
// Names are the caller's own, valid label names.
class Labels {
 public:
  Labels& add(std::string_view name, std::string_view value);
  bool empty() const { return inner_.empty(); }
  std::string text() const { return empty() ? std::string() : "{" + inner_ + "}"; }

 private:
  std::string inner_;
};

struct FamilySpec {
  std::string_view name;
  std::string_view help;
  std::string_view type;  // "gauge", "counter"
};

// The families of an answered detection, in this order: statprobe_info
// (protocol and name labels, value 1), statprobe_players_online,
// statprobe_players_max and statprobe_latency_seconds.
inline constexpr std::size_t kAnswerFamilyCount = 4;
inline constexpr FamilySpec kAnswerFamilies[kAnswerFamilyCount] = {
    {"statprobe_info", "The answering protocol and the server's name; always 1.", "gauge"},
    {"statprobe_players_online", "Players online, as the server reports them.", "gauge"},
    {"statprobe_players_max", "Player slots, as the server reports them.", "gauge"},
    {"statprobe_latency_seconds", "Time of the winning attempt from its dial to its last reply.", "gauge"},
};

// Hands each sample of an answered detection to add: the index into
// kAnswerFamilies, the labels (base, and for statprobe_info protocol and
// name after it) and the value. Stops at the first error of add.
using SampleAdder = std::function<Result<void>(std::size_t answerFamily, const Labels& labels, std::string_view value)>;
Result<void> addAnswerSamples(const Detection& detection, Duration latency, const Labels& base,
                              const SampleAdder& add);

// The exposition format wants each family's samples together after its
// HELP and TYPE, while samples come in any order; so they are kept per
// family and the whole text is written by finish(), families in the order
// given. Up to kMemoryBytes of samples stay in memory; past that every
// family's samples go on in an unnamed temporary file (O_TMPFILE in
// $TMPDIR or /tmp), so memory stays bounded however many there are.
class FamilyWriter {
 public:
  static constexpr std::size_t kMemoryBytes = 1 << 20;

  // The specs must outlive the writer.
  explicit FamilyWriter(std::span<const FamilySpec> families);
  ~FamilyWriter();
  FamilyWriter(const FamilyWriter&) = delete;
  FamilyWriter& operator=(const FamilyWriter&) = delete;

  // Errors are whole messages: a temporary file that failed.
  Result<void> add(std::size_t family, const Labels& labels, std::string_view value);
  // Each family's HELP and TYPE, then its samples. Errors: a temporary
  // file's, or the output's reason unchanged (the caller words it).
  Result<void> finish(Output& out);
  // Whether the last error of finish came from the output.
  bool outputFailed() const { return outputFailed_; }

 private:
  struct Family;
  Result<void> spill();

  std::vector<Family> families_;
  std::size_t inMemory_ = 0;
  bool outputFailed_ = false;
};

}  // namespace statprobe::cli
