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

// The most bytes a label value keeps, as Prometheus stores it (before the
// format's escapes), and the mark that ends a value cut to fit: a hostile
// server's 24 MB name makes no 24 MB series.
inline constexpr std::size_t kLabelValueBytes = 256;
inline constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // U+2026, "…"

// A label value as the format wants it: backslash, double quote and line
// feed escaped (\\, \", \n); every other control byte (0x00 to 0x1F, 0x7F),
// for which the format has no escape, and each byte that does not begin
// valid UTF-8, as U+FFFD. A value longer than kLabelValueBytes so mended is
// cut at the last character boundary that leaves room for kCutMark, which
// follows it; only what is kept is read.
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

// The families of a probe, as statprobe-exporter answers one and
// statprobe-batch writes one per target (with a target label), in this
// order. The attempt families come last: a writer without them takes the
// ones before.
enum class ProbeFamily : std::size_t {
  Success,
  Duration,
  Failure,
  Info,
  NameInfo,
  PlayersOnline,
  PlayersMax,
  Latency,
  AttemptUp,
  AttemptLatency,
};
inline constexpr std::size_t familyIndex(ProbeFamily family) { return static_cast<std::size_t>(family); }
inline constexpr std::size_t kProbeFamilyCount = familyIndex(ProbeFamily::AttemptLatency) + 1;
inline constexpr std::size_t kProbeFamiliesWithoutAttempts = familyIndex(ProbeFamily::AttemptUp);
inline constexpr FamilySpec kProbeFamilies[kProbeFamilyCount] = {
    {"probe_success", "Whether the target answered a status query (1) or not (0).", "gauge"},
    {"probe_duration_seconds", "How long the probe took.", "gauge"},
    {"statprobe_failure",
     "Why the probe failed, as a class: decode, refused, network, timeout, lookup, local, invalid or other; "
     "always 1, failed probes only.",
     "gauge"},
    {"statprobe_info", "The answering protocol and the server's version; always 1.", "gauge"},
    {"statprobe_name_info", "The server's message of the day, or its name where it has none; always 1.", "gauge"},
    {"statprobe_players_online", "Players online, as the server reports them.", "gauge"},
    {"statprobe_players_max", "Player slots, as the server reports them.", "gauge"},
    {"statprobe_latency_seconds", "Time of the winning attempt from its dial to its last reply.", "gauge"},
    {"statprobe_attempt_up", "Whether the protocol's attempt answered (1) or not (0).", "gauge"},
    {"statprobe_attempt_latency_seconds",
     "Time of the protocol's attempt from its start to its last reply or its failure.", "gauge"},
};

// The class of an input that is no valid target.
inline constexpr std::string_view kInvalidReason = "invalid";

// Hands each sample of one probe to add: its family, its labels (base,
// then the family's own) and its value. Always probe_success and
// probe_duration_seconds; answered: statprobe_info{protocol,version}
// (version "" when the answer names none), statprobe_name_info{name} (the
// message of the day where the protocol has one, else Name),
// statprobe_players_online, statprobe_players_max and
// statprobe_latency_seconds; failed: statprobe_failure{reason}, the
// error's kind. With attempts, statprobe_attempt_up{protocol} and
// statprobe_attempt_latency_seconds{protocol} of each recorded attempt.
// Stops at the first error of add.
using SampleAdder = std::function<Result<void>(ProbeFamily family, const Labels& labels, std::string_view value)>;
Result<void> addProbeSamples(const Outcome& outcome, Duration duration, const Labels& base, bool attempts,
                             const SampleAdder& add);
// The samples of a target that is not valid: probe_success 0,
// probe_duration_seconds 0 and statprobe_failure{reason="invalid"}.
Result<void> addInvalidSamples(const Labels& base, const SampleAdder& add);

// The exposition format wants each family's samples together after its
// HELP and TYPE, while samples come in any order; so they are kept per
// family and the whole text is written by finish(), families in the order
// given, the index of add() being the family's there. Up to kMemoryBytes of samples stay in memory; past that every
// family's samples go on in an unnamed temporary file (O_TMPFILE in
// $TMPDIR or /tmp), so memory stays bounded however many there are.
class FamilyWriter {
 public:
  static constexpr std::size_t kMemoryBytes = 1 << 20;

  // The specs must outlive the writer. With a memoryBytes of kNoSpill
  // every sample stays in memory, and add fails only by std::bad_alloc:
  // for a text whose size is bounded otherwise (one probe's).
  static constexpr std::size_t kNoSpill = static_cast<std::size_t>(-1);
  explicit FamilyWriter(std::span<const FamilySpec> families, std::size_t memoryBytes = kMemoryBytes);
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
  std::size_t memoryBytes_;
  std::size_t inMemory_ = 0;
  bool outputFailed_ = false;
};

}  // namespace statprobe::cli
