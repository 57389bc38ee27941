// SPDX-License-Identifier: MIT
#include "batch/targets.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace statprobe::batch {

LineKind classifyLine(const Line& line) {
  cli::TargetText text = cli::readTargetHead(line.head, line.length, line.restHasText);
  if (auto* named = std::get_if<cli::NamedTarget>(&text)) {
    // Copied out first, since the next statement moves the address away.
    const uint16_t port = named->address.port;
    Target target{std::move(named->address), port, std::move(named->label)};
    target.Game = std::move(named->game);
    return target;
  }
  if (auto* refused = std::get_if<cli::RefusedTarget>(&text)) {
    return Invalid{std::move(refused->shown), std::move(refused->why)};
  }
  return Skipped{};
}

namespace {
// How long a read waits before it asks again whether to stop.
constexpr int kStopCheckMillis = 100;
}  // namespace

uint32_t shardOf(std::string_view text, uint32_t count) {
  uint64_t hash = 14695981039346656037ULL;
  // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
  // change the shard.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  // Multiplying by an odd number never carries high bits down: unmixed, a count of 2 would see
  // only the parity of the bytes' lowest bits.
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
  hash ^= hash >> 31;
  // count must not be 0.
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
      // Zero means the wait timed out, so stopping_ is asked again before any read that could
      // block.
      if (::poll(&ready, 1, kStopCheckMillis) == 0) continue;
    }
    const ssize_t got = ::read(fd_, buffer_, kChunk);
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes leaves error_ at 0, which is how next() tells End from Failed.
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
    // fill() overwrites the buffer, so it runs only once every byte is consumed, and not again
    // after atEnd_.
    if (begin_ == end_ && (atEnd_ || !fill())) {
      if (error_ != 0) return Status::Failed;
      // A last line without a line feed is a line all the same.
      return any ? Status::Line : Status::End;
    }
    // Set before looking for the feed, so an empty line still counts: "a\n\n" gives two lines,
    // then End.
    any = true;
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : available;
    // Once head holds kMaxLineBytes + 1 bytes, room is 0 and the rest is only counted and scanned.
    const std::size_t room = kMaxLineBytes + 1 - std::min(line.head.size(), kMaxLineBytes + 1);
    const std::size_t kept = std::min(take, room);
    line.head.append(start, kept);
    for (std::size_t i = kept; i < take && !line.restHasText; ++i) line.restHasText = !cli::isTargetSpace(start[i]);
    line.length += take;
    begin_ += take;
    if (feed != nullptr) {
      // Steps over the feed, which length leaves out.
      ++begin_;
      return Status::Line;
    }
  }
}

}  // namespace statprobe::batch
