// SPDX-License-Identifier: MIT
#include "batch/output.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <utility>

#include "internal/text.h"
#include "statprobe/report.h"

namespace statprobe::batch {
// Turns outcomes into text along two paths. A JSON answer is streamed: its head, the report's
// members and a tail go through one ReportSink, whose pieces reach the output as they fill, and
// lack of memory ends in an error line or a cut line. Prometheus samples are instead gathered
// family by family in PrometheusWriter, so add and addInvalid must come before finish. JSON
// functions hand back the output's reason bare for the caller to wrap, while finish wraps it here.
Error failedWrite(const Error& reason) { return Error("failed to write the results: " + reason.text()); }

// ---- json -------------------------------------------------------------------

std::string millisecondsText(Duration duration) { return cli::fixedText(duration, 1'000'000, 6); }

namespace {

// {"Target":…,"Error":…,"ErrorKind":…}, the line feed included.
std::string errorLine(std::string_view target, std::string_view why, std::string_view kind) {
  std::string line = "{\"Target\":";
  appendJsonString(line, target);
  line += ",\"Error\":";
  appendJsonString(line, why);
  line += ",\"ErrorKind\":";
  appendJsonString(line, kind);
  line += "}\n";
  return line;
}

}  // namespace

std::string jsonInvalidLine(std::string_view target, std::string_view why) {
  return errorLine(target, why, kInvalidKind);
}

namespace {

// ,"Attempts":[{"Protocol":…,"Latency":…,"Error":…|"Answered":true},…]
void appendAttempts(std::string& out, const std::vector<AttemptOutcome>& attempts) {
  // With no attempts recorded the member is left out altogether, not written as an empty array.
  if (attempts.empty()) return;
  out += ",\"Attempts\":[";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const AttemptOutcome& attempt = attempts[i];
    if (i != 0) out += ',';
    out += "{\"Protocol\":";
    appendJsonString(out, attempt.Protocol);
    out += ",\"Latency\":" + millisecondsText(attempt.Latency);
    if (attempt.Err) {
      out += ",\"Error\":";
      appendJsonString(out, attempt.Err->text());
      out += ",\"ErrorKind\":";
      appendJsonString(out, errorKindName(attempt.Err->kind()));
    } else {
      out += ",\"Answered\":true";
    }
    out += '}';
  }
  out += ']';
}

// {"Target":…, and ,"Game":… when the target was of a game.
// A line's room reserved at once: about what the head and the tail of an
// answer's line hold, which would otherwise grow it two or three times.
constexpr std::size_t kLineTextRoom = 256;

// Leaves the object open and without a trailing comma: failedLine's next member brings its own,
// and writeJsonLine adds one before the report's members.
void appendLineHead(std::string& line, const Target& target) {
  line += "{\"Target\":";
  appendJsonString(line, target.Label);
  if (!target.Game.empty()) {
    line += ",\"Game\":";
    appendJsonString(line, target.Game);
  }
}

// Needs an outcome whose detection holds an error. The line is built whole and goes out in a
// single write, unlike an answer's.
std::string failedLine(const Outcome& outcome) {
  const Error& error = outcome.detection.error();
  std::string line;
  appendLineHead(line, outcome.target);
  line += ",\"Error\":";
  appendJsonString(line, error.text());
  line += ",\"ErrorKind\":";
  appendJsonString(line, errorKindName(error.kind()));
  appendAttempts(line, outcome.attempts);
  return line + "}\n";
}

}  // namespace

Result<void> writeJsonLine(Output& out, Outcome&& outcome, bool& outOfMemory, const FaviconEdit& favicon,
                           std::span<char> lineBuffer) {
  outOfMemory = false;
  if (!outcome.detection.ok()) return out.write(failedLine(outcome));
  // The line is written again through a filter around out. The copy of the edit has dropped
  // cleared, or the inner call would come back here without end. The filter is finished even after
  // a failed write, and the earlier error is the one returned.
  if (favicon.dropped) {
    WithoutBlankFavicon filtered(out);
    FaviconEdit rest = favicon;
    rest.dropped = false;
    auto written = writeJsonLine(filtered, std::move(outcome), outOfMemory, rest, lineBuffer);
    auto finished = filtered.finish();
    return written.ok() ? finished : written;
  }
  // What the pieces went to and how that went: held by one pointer, so
  // that the flush function fits std::function's own room, not the heap.
  struct Delivery {
    Output& out;
    bool started = false;
    std::optional<Error> outputFailure;
  } delivery{out, false, std::nullopt};
  bool& started = delivery.started;
  std::optional<Error>& outputFailure = delivery.outputFailure;
  {
    const auto deliver = [into = &delivery](std::span<const char> bytes) -> Result<void> {
      // Set before the write, so a piece that failed part of the way counts as started too.
      into->started = true;
      auto written = into->out.write(std::string_view(bytes.data(), bytes.size()));
      // Kept apart from the sink's own state, since a failed flush alone does not tell a broken
      // output from a lack of memory.
      if (!written.ok()) into->outputFailure = written.error();
      return written;
    };
    ReportSink line = lineBuffer.empty() ? ReportSink(deliver, kLineBuffer) : ReportSink(deliver, lineBuffer);
    try {
      // One string for the head and then the tail: a line costs as few
      // allocations as it can.
      std::string text;
      text.reserve(kLineTextRoom);
      appendLineHead(text, outcome.target);
      text += ',';
      line.append(text);
      Detection& detection = outcome.detection.value();
      // Both texts are taken as strings of their own before writeJsonMembers, because that call
      // moves the protocol and the response out of the detection.
      const std::optional<std::string> motd = MessageOfTheDay(detection);
      const std::optional<std::string> version(detection.response.Version());
      writeJsonMembers(results{std::move(detection.protocol), std::move(detection.response)}, line);
      const auto appendTextOrNull = [&text](const std::optional<std::string>& value) {
        if (value) {
          appendJsonString(text, *value);
        } else {
          text += "null";
        }
      };
      // The head is already in the sink, so the same string is used again for the tail and keeps
      // its reserved room.
      text.assign(",\"MOTD\":");
      appendTextOrNull(motd);
      text += ",\"Version\":";
      appendTextOrNull(version);
      text += ",\"Latency\":";
      text += millisecondsText(outcome.latency);
      appendAttempts(text, outcome.attempts);
      if (!favicon.note.empty()) {
        text += ",\"FaviconNote\":";
        appendJsonString(text, favicon.note);
      }
      text += "}\n";
      line.append(text);
    } catch (const std::bad_alloc&) {
      // The failure is recorded in the sink and not returned here, so that the checks after the
      // flush decide between an output error and a lack of memory.
      line.fail(Error::Local("out of memory"));
    }
    const auto flushed = line.flush();
    // An output failure comes first: the fallback below would only write to the same broken
    // output.
    if (outputFailure) return *outputFailure;
    if (flushed.ok()) return {};
  }
  // Memory ran out (the sink or the writer could not have what it needed).
  outOfMemory = true;
  // Pieces already sent cannot be taken back. If a first piece of 65536 bytes went out, the line
  // feed ends that cut line so the next result starts on its own; otherwise a complete error line
  // is still possible. The label is intact, as only parts of the detection were moved.
  if (started) return out.write("\n");
  return out.write(errorLine(outcome.target.Label, "out of memory", errorKindName(ErrorKind::Local)));
}

// Works on a copy because writeJsonLine consumes its outcome.
std::string jsonLine(const Outcome& outcome) {
  std::string text;
  cli::StringOutput into(text);
  bool outOfMemory = false;
  Outcome copy = outcome;
  (void)writeJsonLine(into, std::move(copy), outOfMemory);
  return text;
}

// ---- prometheus -------------------------------------------------------------

namespace {

// The probe families, each attempt's only with -attempts, then statprobe_invalid_lines.
constexpr cli::FamilySpec kInvalidLines = {"statprobe_invalid_lines", "Input lines that were not valid targets.",
                                           "gauge"};

// Takes the first Count probe families and puts the invalid-line family at index Count. Probe
// families so keep the same index in both tables, which holds only while those of the attempts
// stand last in kProbeFamilies.
template <std::size_t Count>
constexpr std::array<cli::FamilySpec, Count + 1> familiesOf() {
  std::array<cli::FamilySpec, Count + 1> families{};
  for (std::size_t i = 0; i < Count; ++i) families[i] = cli::kProbeFamilies[i];
  families[Count] = kInvalidLines;
  return families;
}
constexpr auto kFamilies = familiesOf<cli::kProbeFamilyCount>();
constexpr auto kFamiliesWithoutAttempts = familiesOf<cli::kProbeFamiliesWithoutAttempts>();

}  // namespace

// The table must match attempts_, which also decides which samples are added and which index
// finish uses.
PrometheusWriter::PrometheusWriter(bool attempts)
    : attempts_(attempts),
      families_(attempts ? std::span<const cli::FamilySpec>(kFamilies)
                         : std::span<const cli::FamilySpec>(kFamiliesWithoutAttempts)) {}

PrometheusWriter::~PrometheusWriter() = default;

// Asking also records: the first call for a text gives false, the second true. A caller should
// therefore ask once per target, and memory grows with each distinct text.
bool PrometheusWriter::seen(const std::string& target) { return !targets_.insert(target).second; }

// The duration passed on is elapsed, not the latency that a JSON line shows.
Result<void> PrometheusWriter::add(const Outcome& outcome) {
  cli::Labels target;
  target.add("target", outcome.target.Label);
  return cli::addProbeSamples(outcome, outcome.elapsed, target, attempts_,
                              [&](cli::ProbeFamily family, const cli::Labels& labels, std::string_view value) {
                                return families_.add(cli::familyIndex(family), labels, value);
                              });
}

Result<void> PrometheusWriter::addInvalid(std::string_view target) {
  // Counted before the samples are added, so the total includes this line even if adding them
  // fails.
  ++invalidLines_;
  return cli::addInvalidSamples(cli::Labels().add("target", target),
                                [&](cli::ProbeFamily family, const cli::Labels& labels, std::string_view value) {
                                  return families_.add(cli::familyIndex(family), labels, value);
                                });
}

Result<void> PrometheusWriter::finish(Output& out) {
  // The index where familiesOf put the invalid-line family. Its one sample has no labels and can
  // be added only now, when the count is final.
  const std::size_t invalid = attempts_ ? cli::kProbeFamilyCount : cli::kProbeFamiliesWithoutAttempts;
  if (auto done = families_.add(invalid, cli::Labels(), std::to_string(invalidLines_)); !done.ok()) return done;
  auto written = families_.finish(out);
  // Only a failure of the output gets the prefix; other errors are whole messages already and pass
  // unchanged.
  if (!written.ok() && families_.outputFailed()) return failedWrite(written.error());
  return written;
}

}  // namespace statprobe::batch
