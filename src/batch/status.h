// SPDX-License-Identifier: MIT
// The exit status of a run, as fping uses them: the largest that applies.
#pragma once

#include <algorithm>

#include "statprobe/result.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

enum ExitStatus : int {
  kAllAnswered = 0,
  kSomeUnanswered = 1,
  kInvalidOrUnresolved = 2,
  kBadCommandLine = 3,
  kInputOrOutputFailed = 4,
};

// Whether a failed target's error says its host name did not resolve: a
// name, not an IP literal, whose error is of the lookup kind.
bool nameDidNotResolve(const Target& target, const Error& error);

class RunStatus {
 public:
  void raise(ExitStatus status) { status_ = std::max(status_, status); }
  // What the outcome says, raised to: kAllAnswered for an answer,
  // kInvalidOrUnresolved for a name that did not resolve, else
  // kSomeUnanswered. The run counts the outcome by it, so its figures and
  // the status agree.
  ExitStatus outcome(const Outcome& outcome) {
    if (outcome.detection.ok()) return kAllAnswered;
    const ExitStatus said =
        nameDidNotResolve(outcome.target, outcome.detection.error()) ? kInvalidOrUnresolved : kSomeUnanswered;
    raise(said);
    return said;
  }
  int code() const { return status_; }

 private:
  ExitStatus status_ = kAllAnswered;
};

}  // namespace statprobe::batch
