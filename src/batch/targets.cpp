// SPDX-License-Identifier: MIT
#include "batch/targets.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "statprobe/text.h"

namespace statprobe::batch {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Cut before kept bytes, never inside a UTF-8 sequence.
std::string_view cutAt(std::string_view text, std::size_t kept) {
  if (text.size() <= kept) return text;
  std::size_t end = kept;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

}  // namespace

LineKind classifyLine(const Line& line) {
  const std::string_view text = trim(line.head);
  if (line.tooLong()) {
    if (text.empty() && !line.restHasText) return Skipped{};
    // Only the head was kept: it is trimmed on the left only.
    std::string_view start = line.head;
    while (!start.empty() && isSpace(start.front())) start.remove_prefix(1);
    if (!start.empty() && start[0] == '#') return Skipped{};
    return Invalid{std::string(cutAt(start, kLongLineShownBytes)) + "...",
                   "invalid target: line is longer than " + std::to_string(kMaxLineBytes) + " bytes"};
  }
  if (text.empty() || text[0] == '#') return Skipped{};
  auto address = ParseAddress(text);
  if (!address.ok()) return Invalid{std::string(text), "invalid target: " + address.error().text()};
  return Target{std::move(address.value().host), address.value().port, std::string(text)};
}

namespace {
// How long a read waits before it asks again whether to stop.
constexpr int kStopCheckMillis = 100;
}  // namespace

uint32_t shardOf(std::string_view text, uint32_t count) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  return static_cast<uint32_t>(hash % count);
}

bool LineReader::fill() {
  begin_ = end_ = 0;
  while (true) {
    if (stopping_) {
      if (stopping_()) {
        atEnd_ = true;
        return false;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, kStopCheckMillis) == 0) continue;
    }
    const ssize_t got = ::read(fd_, buffer_, kChunk);
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    atEnd_ = true;
    return false;
  }
}

LineReader::Status LineReader::next(Line& line) {
  line.head.clear();
  line.length = 0;
  line.restHasText = false;
  bool any = false;
  while (true) {
    if (begin_ == end_ && (atEnd_ || !fill())) {
      if (error_ != 0) return Status::Failed;
      // A last line without a line feed is a line all the same.
      return any ? Status::Line : Status::End;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : available;
    const std::size_t room = kMaxLineBytes + 1 - std::min(line.head.size(), kMaxLineBytes + 1);
    const std::size_t kept = std::min(take, room);
    line.head.append(start, kept);
    for (std::size_t i = kept; i < take && !line.restHasText; ++i) line.restHasText = !isSpace(start[i]);
    line.length += take;
    begin_ += take;
    if (feed != nullptr) {
      ++begin_;
      return Status::Line;
    }
  }
}

}  // namespace statprobe::batch
