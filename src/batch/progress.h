// SPDX-License-Identifier: MIT
// The progress line shown on a terminal during a run: done out of read so
// far, answered, failed and the rate, redrawn in place about ten times a
// second (the run calls update on a timer as well as when counts change)
// and cleared at the end, before every message and, when standard output is
// the same terminal, before every result. It is drawn only where it cannot
// mix with the results (see drawsProgress).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace statprobe::batch {

struct Counts {
  uint64_t read = 0;      // targets and invalid lines taken from the input
  uint64_t answered = 0;
  uint64_t failed = 0;    // no answer, or not a valid target
  uint64_t invalid = 0;   // of the failed, those that were no valid target
  uint64_t unresolved = 0;  // of the failed, targets whose host name did not resolve
  bool moreToRead = false;  // read is not yet the whole input
  uint64_t done() const { return answered + failed; }
};

// "12/40 done, 10 answered, 2 failed, 153.2/s" once the input is read
// whole, "12 done of 40 read, …" until then (the rate is done per second
// since the start, with one decimal).
std::string progressText(const Counts& counts, std::chrono::nanoseconds sinceStart);

// Whether a run draws the line, given its standard output and standard
// error: when forced (-progress), or when error is a terminal and output is
// neither a pipe nor a socket. Results piped to another program, which
// mostly writes them to the same terminal, would otherwise be interleaved
// with the line there; output to the terminal itself, a file or a device is
// safe, since the line is cleared before each result on its terminal.
bool drawsProgress(bool forced, int output, int error);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kInterval{100};

  // Shows nothing at all when not enabled (see drawsProgress).
  ProgressLine(bool enabled, Writer write, Clock::time_point start);

  // Redraws the line if kInterval has passed since the start or the last
  // redraw.
  void update(const Counts& counts, Clock::time_point now);
  // Clears the line, if one is shown, so a message can take its place;
  // the next update draws it again.
  void clear();

 private:
  bool enabled_;
  Writer write_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
  bool shown_ = false;
};

}  // namespace statprobe::batch
