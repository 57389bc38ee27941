// SPDX-License-Identifier: MIT
#include "batch/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace statprobe::batch {

// Formats the run's counts and keeps them on one terminal line, redrawn in place. update() draws
// at most once per interval and clear() wipes the line, sharing shown_ so that nothing is written
// when no line stands. With no time elapsed the rate is 0 instead of a division by zero.
std::string progressText(const Counts& counts, std::chrono::nanoseconds sinceStart) {
  const double seconds = std::chrono::duration<double>(sinceStart).count();
  const double rate = seconds > 0 ? static_cast<double>(counts.done()) / seconds : 0.0;
  char text[160];
  std::snprintf(text, sizeof text,
                counts.moreToRead ? "%llu done of %llu read, %llu answered, %llu failed, %.1f/s"
                                  : "%llu/%llu done, %llu answered, %llu failed, %.1f/s",
                static_cast<unsigned long long>(counts.done()), static_cast<unsigned long long>(counts.read),
                static_cast<unsigned long long>(counts.answered), static_cast<unsigned long long>(counts.failed),
                rate);
  return text;
}

bool drawsProgress(bool forced, int output, int error) {
  if (forced) return true;
  if (::isatty(error) != 1) return false;
  struct stat out {};
  // An output that cannot be examined is taken as a pipe: no line.
  if (::fstat(output, &out) != 0) return false;
  return !S_ISFIFO(out.st_mode) && !S_ISSOCK(out.st_mode);
}

ProgressLine::ProgressLine(bool enabled, Writer write, Clock::time_point start)
    : enabled_(enabled), write_(std::move(write)), start_(start), lastDrawn_(start) {}

void ProgressLine::update(const Counts& counts, Clock::time_point now) {
  // lastDrawn_ begins as the start time, so a run shorter than 100 ms draws nothing.
  if (!enabled_ || now - lastDrawn_ < kInterval) return;
  lastDrawn_ = now;
  shown_ = true;
  std::string line = "\r";
  // The erase code follows the text, removing what a longer earlier line left behind.
  line.append(progressText(counts, now - start_)).append("\x1b[K");
  write_(line);
}

// lastDrawn_ stays as it was, so clearing does not hasten the next redraw.
void ProgressLine::clear() {
  if (!shown_) return;
  shown_ = false;
  write_("\r\x1b[K");
}

}  // namespace statprobe::batch
