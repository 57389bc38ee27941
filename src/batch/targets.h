// SPDX-License-Identifier: MIT
// Input lines: how one line of a target list becomes a target, a skipped
// line or an invalid one, and a reader that streams lines of any length
// while holding at most kMaxLineBytes + 1 bytes of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/target_text.h"
#include "statprobe/address.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {

inline constexpr std::size_t kMaxLineBytes = cli::kMaxTargetBytes;
// How much of an over-long line its Target shows, before "...".
inline constexpr std::size_t kLongLineShownBytes = cli::kLongTargetShownBytes;

// One line of input, as the reader hands it over: the first bytes of the
// line (all of it when it is not too long), without its line feed.
struct Line {
  std::string head;        // at most kMaxLineBytes + 1 bytes
  std::size_t length = 0;  // the whole line's length in bytes
  bool restHasText = false;  // a byte past head that is not white space
  bool tooLong() const { return length > kMaxLineBytes; }
};

struct Skipped {};  // blank, white space only, or a comment
struct Invalid {
  std::string target;  // the trimmed line, or its cut head marked "..."
  std::string why;     // "invalid target: ..."
};
using LineKind = std::variant<Skipped, Target, Invalid>;

// The line as a target text (common/target_text.h): blank lines and
// comments are skipped. A valid target's Label is the trimmed line, its
// Game the GAME of GAME://, as written.
LineKind classifyLine(const Line& line);

// The shard of N (count) a target's text falls into: a hash of its bytes
// alone (FNV-1a of 64 bits, mixed by splitmix64's finalizer), so it is the
// same on every run, machine and input order.
uint32_t shardOf(std::string_view text, uint32_t count);

// Reads lines from a descriptor it does not own, in chunks, never holding
// more than one chunk and one line head.
class LineReader {
 public:
  // A read that waits for fd ends as the input's end does once stopping()
  // says so (asked at least ten times a second while it waits), so a run
  // can stop while a producer pauses. Without it a read just waits.
  explicit LineReader(int fd, std::function<bool()> stopping = {}) : fd_(fd), stopping_(std::move(stopping)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status { Line, End, Failed };
  // Fills line on Line. On Failed, errorNumber() is the read's errno; a
  // partial last line read before the failure is dropped.
  Status next(Line& line);
  int errorNumber() const { return error_; }

 private:
  bool fill();

  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::function<bool()> stopping_;
  char buffer_[kChunk];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  int error_ = 0;
};

}  // namespace statprobe::batch
