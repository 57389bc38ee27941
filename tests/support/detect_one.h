// SPDX-License-Identifier: MIT
// One target through DetectMany, the many-servers path, for the tests that
// need the outcome of one detection rather than a run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "statprobe/report.h"
#include "statprobe/statprobe.h"

namespace statprobe::testing {

// The run's one outcome; an error when the run fails or does not hand back
// exactly one outcome for its one target.
inline Result<Outcome> detectOne(Target target, const ManyOptions& options) {
  std::optional<Target> only = std::move(target);
  std::vector<Outcome> outcomes;
  const auto ran = DetectMany([&] { return std::exchange(only, std::nullopt); },
                              [&](Outcome&& outcome) { outcomes.push_back(std::move(outcome)); }, options);
  if (!ran.ok()) return ran.error();
  if (outcomes.size() != 1) return Error(std::to_string(outcomes.size()) + " outcomes for one target");
  return std::move(outcomes.front());
}

// The detection as the report writes its protocol and response, or
// "error: " and the message.
inline std::string reportedDetection(const Outcome& outcome) {
  if (!outcome.detection.ok()) return "error: " + outcome.detection.error().text();
  return encodeJson({outcome.detection.value().protocol, outcome.detection.value().response}).value();
}

}  // namespace statprobe::testing
