// SPDX-License-Identifier: MIT
#include "batch/output.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "statprobe/text.h"
#include "statprobe/report.h"

namespace statprobe::batch {
Error failedWrite(const Error& reason) { return Error("failed to write the results: " + reason.text()); }

// ---- json -------------------------------------------------------------------

std::string millisecondsText(Duration duration) { return cli::fixedText(duration, 1'000'000, 6); }

std::string jsonInvalidLine(std::string_view target, std::string_view why) {
  std::string line = "{\"Target\":";
  appendJsonString(line, target);
  line += ",\"Error\":";
  appendJsonString(line, why);
  line += "}\n";
  return line;
}

namespace {

// ,"Attempts":[{"Protocol":…,"Latency":…,"Error":…|"Answered":true},…]
void appendAttempts(std::string& out, const std::vector<AttemptOutcome>& attempts) {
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
    } else {
      out += ",\"Answered\":true";
    }
    out += '}';
  }
  out += ']';
}

// {"Target":…, and ,"Game":… when the target was of a game.
std::string lineHead(const Target& target) {
  std::string head = "{\"Target\":";
  appendJsonString(head, target.Label);
  if (!target.Game.empty()) {
    head += ",\"Game\":";
    appendJsonString(head, target.Game);
  }
  return head;
}

std::string failedLine(const Outcome& outcome) {
  std::string line = lineHead(outcome.target);
  line += ",\"Error\":";
  appendJsonString(line, outcome.detection.error().text());
  appendAttempts(line, outcome.attempts);
  return line + "}\n";
}

}  // namespace

Result<void> writeJsonLine(Output& out, Outcome&& outcome, bool& outOfMemory, const FaviconEdit& favicon) {
  outOfMemory = false;
  if (!outcome.detection.ok()) return out.write(failedLine(outcome));
  if (favicon.dropped) {
    WithoutBlankFavicon filtered(out);
    FaviconEdit rest = favicon;
    rest.dropped = false;
    auto written = writeJsonLine(filtered, std::move(outcome), outOfMemory, rest);
    auto finished = filtered.finish();
    return written.ok() ? finished : written;
  }
  bool started = false;
  std::optional<Error> outputFailure;
  {
    ReportSink line(
        [&](std::span<const char> bytes) -> Result<void> {
          started = true;
          auto written = out.write(std::string_view(bytes.data(), bytes.size()));
          if (!written.ok()) outputFailure = written.error();
          return written;
        },
        kLineBuffer);
    try {
      std::string head = lineHead(outcome.target);
      head += ',';
      line.append(head);
      Detection& detection = outcome.detection.value();
      const std::optional<std::string> motd = MessageOfTheDay(detection);
      writeJsonMembers(results{std::move(detection.protocol), std::move(detection.response)}, line);
      std::string tail = ",\"MOTD\":";
      if (motd) {
        appendJsonString(tail, *motd);
      } else {
        tail += "null";
      }
      tail += ",\"Latency\":" + millisecondsText(outcome.latency);
      appendAttempts(tail, outcome.attempts);
      if (!favicon.note.empty()) {
        tail += ",\"FaviconNote\":";
        appendJsonString(tail, favicon.note);
      }
      line.append(tail + "}\n");
    } catch (const std::bad_alloc&) {
      line.fail(Error::Local("out of memory"));
    }
    const auto flushed = line.flush();
    if (outputFailure) return *outputFailure;
    if (flushed.ok()) return {};
  }
  // Memory ran out (the sink or the writer could not have what it needed).
  outOfMemory = true;
  if (started) return out.write("\n");
  return out.write(jsonInvalidLine(outcome.target.Label, "out of memory"));
}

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

// statprobe_up, the answer's families, each attempt's, statprobe_invalid_lines.
enum FamilyIndex : std::size_t {
  kUp,
  kAnswer,
  kAttemptUp = kAnswer + cli::kAnswerFamilyCount,
  kAttemptLatency,
  kInvalid,
  kFamilyCount
};

constexpr std::array<cli::FamilySpec, kFamilyCount> kFamilies = [] {
  std::array<cli::FamilySpec, kFamilyCount> families{};
  families[kUp] = {"statprobe_up", "Whether the target answered a status query (1) or not (0).", "gauge"};
  for (std::size_t i = 0; i < cli::kAnswerFamilyCount; ++i) families[kAnswer + i] = cli::kAnswerFamilies[i];
  families[kAttemptUp] = {"statprobe_attempt_up", "Whether the protocol's attempt answered (1) or not (0); with -attempts.",
                          "gauge"};
  families[kAttemptLatency] = {"statprobe_attempt_latency_seconds",
                               "Time of the protocol's attempt from its start to its last reply or its failure; with "
                               "-attempts.",
                               "gauge"};
  families[kInvalid] = {"statprobe_invalid_lines", "Input lines that were not valid targets.", "gauge"};
  return families;
}();

// A run without -attempts has no attempt families at all: the same indices
// name the same families, and the attempts' are never added to.
constexpr std::array<cli::FamilySpec, kFamilyCount - 2> kFamiliesWithoutAttempts = [] {
  std::array<cli::FamilySpec, kFamilyCount - 2> families{};
  for (std::size_t i = 0; i < kAttemptUp; ++i) families[i] = kFamilies[i];
  families[kAttemptUp] = kFamilies[kInvalid];
  return families;
}();

}  // namespace

PrometheusWriter::PrometheusWriter(bool attempts)
    : attempts_(attempts),
      families_(attempts ? std::span<const cli::FamilySpec>(kFamilies)
                         : std::span<const cli::FamilySpec>(kFamiliesWithoutAttempts)) {}

PrometheusWriter::~PrometheusWriter() = default;

bool PrometheusWriter::seen(const std::string& target) { return !targets_.insert(target).second; }

Result<void> PrometheusWriter::add(const Outcome& outcome) {
  cli::Labels target;
  target.add("target", outcome.target.Label);
  for (std::size_t i = 0; i < outcome.attempts.size() && attempts_; ++i) {
    const AttemptOutcome& attempt = outcome.attempts[i];
    // A game tried at several query ports has a protocol's attempt more than
    // once: a series appears once, the first listed port's.
    const auto earlier = outcome.attempts.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::any_of(outcome.attempts.begin(), earlier, [&](const AttemptOutcome& other) {
          return other.Protocol == attempt.Protocol;
        })) {
      continue;
    }
    cli::Labels labels = target;
    labels.add("protocol", attempt.Protocol);
    if (auto done = families_.add(kAttemptUp, labels, attempt.Err ? "0" : "1"); !done.ok()) return done;
    if (auto done = families_.add(kAttemptLatency, labels, secondsText(attempt.Latency)); !done.ok()) return done;
  }
  if (!outcome.detection.ok()) return families_.add(kUp, target, "0");
  if (auto done = families_.add(kUp, target, "1"); !done.ok()) return done;
  return cli::addAnswerSamples(outcome.detection.value(), outcome.latency, target,
                               [&](std::size_t family, const cli::Labels& labels, std::string_view value) {
                                 return families_.add(kAnswer + family, labels, value);
                               });
}

Result<void> PrometheusWriter::addInvalid(std::string_view target) {
  ++invalidLines_;
  return families_.add(kUp, cli::Labels().add("target", target), "0");
}

Result<void> PrometheusWriter::finish(Output& out) {
  const std::size_t invalid = attempts_ ? kInvalid : static_cast<std::size_t>(kAttemptUp);
  if (auto done = families_.add(invalid, cli::Labels(), std::to_string(invalidLines_)); !done.ok()) return done;
  auto written = families_.finish(out);
  if (!written.ok() && families_.outputFailed()) return failedWrite(written.error());
  return written;
}

}  // namespace statprobe::batch
