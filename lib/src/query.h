// SPDX-License-Identifier: MIT
// The engine behind Detect and DetectMany, open to tests that bring their
// own protocols.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "internal/protocol.h"
#include "statprobe/statprobe.h"

namespace statprobe {

// The outcome of one protocol attempt.
struct queryResult {
  std::string Name;  // the protocol's name on success, empty on failure
  uint16_t Priority = 0;
  std::optional<Error> Err;
  statprobe::Response Response;
};

// The protocols Detect tries, in registry order (the order that breaks ties
// of priority).
std::span<const internal::Protocol* const> queryProtocols();

// One attempt per protocol, side by side on one loop on the calling thread;
// the first success by priority, highest first and list order among equals,
// else the error of the first entry in that order. A local failure that
// could have changed the answer is the answer's error. An empty list answers
// an empty Detection. Returns once every attempt has ended.
Result<Detection> query(const Request& request, std::span<const internal::Protocol* const> chosenProtocols);

// DetectMany over the given protocols.
Result<void> queryMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                       std::span<const internal::Protocol* const> chosenProtocols);

}  // namespace statprobe
