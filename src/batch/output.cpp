// SPDX-License-Identifier: MIT
#include "batch/output.h"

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

Result<void> writeJsonLine(Output& out, Outcome&& outcome, bool& outOfMemory) {
  outOfMemory = false;
  if (!outcome.detection.ok()) return out.write(jsonInvalidLine(outcome.target.Label, outcome.detection.error().text()));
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
      std::string head = "{\"Target\":";
      appendJsonString(head, outcome.target.Label);
      head += ',';
      line.append(head);
      Detection& detection = outcome.detection.value();
      writeJsonMembers(results{std::move(detection.protocol), std::move(detection.response)}, line);
      line.append(",\"Latency\":" + millisecondsText(outcome.latency) + "}\n");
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

// statprobe_up, the answer's families, statprobe_invalid_lines.
enum FamilyIndex : std::size_t { kUp, kAnswer, kInvalid = kAnswer + cli::kAnswerFamilyCount, kFamilyCount };

constexpr std::array<cli::FamilySpec, kFamilyCount> kFamilies = [] {
  std::array<cli::FamilySpec, kFamilyCount> families{};
  families[kUp] = {"statprobe_up", "Whether the target answered a status query (1) or not (0).", "gauge"};
  for (std::size_t i = 0; i < cli::kAnswerFamilyCount; ++i) families[kAnswer + i] = cli::kAnswerFamilies[i];
  families[kInvalid] = {"statprobe_invalid_lines", "Input lines that were not valid targets.", "gauge"};
  return families;
}();

}  // namespace

PrometheusWriter::PrometheusWriter() : families_(kFamilies) {}

PrometheusWriter::~PrometheusWriter() = default;

bool PrometheusWriter::seen(const std::string& target) { return !targets_.insert(target).second; }

Result<void> PrometheusWriter::add(const Outcome& outcome) {
  cli::Labels target;
  target.add("target", outcome.target.Label);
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
  if (auto done = families_.add(kInvalid, cli::Labels(), std::to_string(invalidLines_)); !done.ok()) return done;
  auto written = families_.finish(out);
  if (!written.ok() && families_.outputFailed()) return failedWrite(written.error());
  return written;
}

}  // namespace statprobe::batch
