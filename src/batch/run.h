// SPDX-License-Identifier: MIT
// One run of statprobe-batch: reads the inputs line by line, hands the
// targets to the engine, writes each result as it completes, shows progress
// and settles the exit status.
//
// The engine may take targets (next) and hand outcomes back (done) from
// two threads of its own: the run keeps its state under one lock, so a
// result line and an invalid line are never interleaved, and it takes the
// engine's tick to redraw the progress line while nothing else happens.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include "batch/favicons.h"
#include "batch/options.h"
#include "batch/output.h"
#include "batch/progress.h"
#include "statprobe/games.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

// Called by the engine about ten times a second while it runs.
using Tick = std::function<void()>;

// The engine: detectOnThreads in the command, a stand-in for tests.
using Engine = std::function<Result<void>(const TargetSource&, const OutcomeSink&, const ManyOptions&, const Tick&)>;

struct RunContext {
  Output& out;
  // Writes one message line (line feed included) to standard error.
  std::function<void(std::string_view)> message;
  ProgressLine& progress;
  std::function<ProgressLine::Clock::time_point()> now = [] { return ProgressLine::Clock::now(); };
  int standardInput = 0;
  // Standard output is the terminal the progress line is drawn on: the line
  // is cleared before every result.
  bool progressSharesOutput = false;
  // Set (to the signal's number) when the run must stop: no more targets
  // are taken, and the results that completed before are written.
  const std::atomic<int>* stopSignal = nullptr;
  // Set by the run when its output failed: the engine stops at once, as on
  // a signal (nothing more is written).
  std::atomic<bool> halt{false};
  // Set when the engine needs no more targets: a read waiting for input
  // ends as the input's end does.
  std::atomic<bool> enough{false};
  // -favicons, for the json format; none keeps every favicon as sent.
  FaviconStore* favicons = nullptr;
  // The game list, which a line's game or -game is checked against before
  // the line is a target; none: why it could not be read, each such line's
  // reason.
  const GameList* games = nullptr;
  std::string gamesError = {};
};

// The engine's options for the command line; dnsServer is the server that
// -dns names (common/dns.h), or none.
ManyOptions manyOptionsOf(const Options& options, NameServer dnsServer);

// Returns the exit status: 0 to 4, or 128 and the signal's number when the
// run was stopped.
int runBatch(const Options& options, const ManyOptions& many, const Engine& engine, RunContext& context);

// "15 targets, 12 answered, 1 failed, 1 invalid, 1 unresolved, 1.52 s,
// 9.9/s": the -s line (without "statprobe-batch: " and the line feed).
// failed are the targets that gave status 1, invalid and unresolved (a host
// name that did not resolve) those that gave status 2.
std::string summaryText(const Counts& counts, std::chrono::nanoseconds wall);

}  // namespace statprobe::batch
