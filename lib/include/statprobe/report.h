// SPDX-License-Identifier: MIT
// The report: the answering protocol's name followed by the members of its
// Response, written as one JSON text whose bytes are fixed.
//
// The report is written as it is produced: the writers put their bytes into a
// ReportSink, which hands them on in pieces of at most its capacity, so a huge
// report is never held whole. encodeJson and encodeJsonIndented collect the
// same bytes into a string.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

struct results {
  std::string Protocol;
  statprobe::Response Response;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(results, Protocol), embed(&results::Response)};
  }
};

// A fixed buffer in front of a flush function. Bytes are buffered until the
// buffer is full or flush() is called; then the buffered bytes go to the
// flush function in one call, which must take them all or fail.
//
// The first failure is kept: from then on the flush function is never called
// again, bytes are dropped, and flush() returns that failure. A flush
// function that throws std::bad_alloc fails with "out of memory"; a sink
// whose buffer cannot be allocated starts out failed with the same text.
// Nothing is flushed on destruction.
//
// The appending members are named as std::string's, so one writer serves both.
class ReportSink {
 public:
  using Flush = std::function<Result<void>(std::span<const char> bytes)>;
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // A capacity of 0 is taken as 1.
  explicit ReportSink(Flush flush, std::size_t capacity = kDefaultCapacity);
  // Buffers in storage, which the caller keeps for the sink's life (one
  // buffer for many sinks in turn, not one allocation each). An empty
  // storage is taken as an allocated buffer of kDefaultCapacity.
  ReportSink(Flush flush, std::span<char> storage);
  ReportSink(const ReportSink&) = delete;
  ReportSink& operator=(const ReportSink&) = delete;

  void append(std::string_view bytes) {
    if (bytes.size() <= capacity_ - size_) {
      if (!bytes.empty()) std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    appendOverflowing(bytes);
  }
  void push_back(char byte) {
    if (size_ == capacity_) drain();
    buffer_[size_++] = byte;
  }
  ReportSink& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  ReportSink& operator+=(char byte) {
    push_back(byte);
    return *this;
  }

  // Hands the buffered bytes to the flush function now; the first failure so far.
  Result<void> flush();
  // Records a failure found by the caller, unless one is already kept.
  void fail(Error error);

  bool ok() const { return !failure_.has_value(); }
  // Only valid when !ok().
  const Error& failure() const { return *failure_; }
  std::size_t capacity() const { return capacity_; }

 private:
  // Buffers in a new buffer of capacity bytes (0 taken as 1), or starts out
  // failed when there is no memory for it.
  void allocate(std::size_t capacity);
  void appendOverflowing(std::string_view bytes);
  // Empties the buffer, through the flush function unless the sink has failed.
  void drain();

  Flush flush_;
  std::unique_ptr<char[]> owned_;
  char spare_[16];  // the buffer of a sink whose own could not be allocated
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::optional<Error> failure_;
};

// Compact text: no whitespace outside strings. Strings are escaped as HTML-safe
// JSON: <, > and & as \u003c, \u003e and \u0026, control bytes as \u00XX
// apart from \n, \r and \t, U+2028 and U+2029 escaped, and each byte that
// does not begin valid UTF-8 as \ufffd. Neither layout adds a final line feed.
void writeJson(const results& report, ReportSink& sink);

// The compact text with a line break after every "{", "[" and "," and before
// every closing bracket of a non-empty object or array; every new line starts
// with prefix and one indent per depth; ": " between a name and its value.
// It is made from the compact text as that streams, in pieces of the sink's
// capacity.
void writeJsonIndented(const results& report, std::string_view prefix, std::string_view indent, ReportSink& sink);

// The compact text's members without the braces around them:
// "Protocol":…,"Name":…,"Players":…,"Raw":…, so a caller can write an object
// of its own around them, such as {"Target":"a",<members>,"Latency":12}.
void writeJsonMembers(const results& report, ReportSink& sink);

// Appends text as one JSON string, quotes included, with the report's escaping.
void appendJsonString(std::string& out, std::string_view text);

// The two layouts as strings; the error is the sink's ("out of memory").
Result<std::string> encodeJson(const results& report);
Result<std::string> encodeJsonIndented(const results& report, std::string_view prefix, std::string_view indent);

}  // namespace statprobe
