// SPDX-License-Identifier: MIT
#include "batch/output.h"

#include <array>

#include "statprobe/text.h"
#include "statprobe/report.h"

namespace statprobe::batch {
namespace {

// Most lines fit at once; a longer one is appended in pieces.
constexpr std::size_t kLineBuffer = 4096;

}  // namespace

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

std::string jsonLine(const Outcome& outcome) {
  if (!outcome.detection.ok()) return jsonInvalidLine(outcome.target.Label, outcome.detection.error().text());
  const Detection& detection = outcome.detection.value();
  std::string line = "{\"Target\":";
  appendJsonString(line, outcome.target.Label);
  line += ',';
  ReportSink members(
      [&line](std::span<const char> bytes) -> Result<void> {
        line.append(bytes.data(), bytes.size());
        return {};
      },
      kLineBuffer);
  writeJsonMembers(results{detection.protocol, detection.response}, members);
  if (auto written = members.flush(); !written.ok()) return jsonInvalidLine(outcome.target.Label, written.error().text());
  line += ",\"Latency\":";
  line += millisecondsText(outcome.latency);
  line += "}\n";
  return line;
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
