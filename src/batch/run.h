// SPDX-License-Identifier: MIT
// One run of statprobe-batch: reads the inputs line by line, hands the
// targets to the many-targets engine, writes each result as it completes,
// shows progress and settles the exit status.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "batch/options.h"
#include "batch/output.h"
#include "batch/progress.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

// DetectMany, or a stand-in for tests.
using Engine = std::function<Result<void>(const TargetSource&, const OutcomeSink&, const ManyOptions&)>;

struct RunContext {
  Output& out;
  // Writes one message line (line feed included) to standard error.
  std::function<void(std::string_view)> message;
  ProgressLine& progress;
  std::function<ProgressLine::Clock::time_point()> now = [] { return ProgressLine::Clock::now(); };
  int standardInput = 0;
};

// The engine's options for the command line; dnsServer is the resolved
// -dns value ("IP:PORT" or "[IPv6]:PORT"), or empty.
ManyOptions manyOptionsOf(const Options& options, std::string dnsServer);

// Returns the exit status.
int runBatch(const Options& options, const ManyOptions& many, const Engine& engine, RunContext& context);

}  // namespace statprobe::batch
