// SPDX-License-Identifier: MIT
#include "internal/packet.h"

#include <cstring>

#include <algorithm>
#include <bit>
#include <limits>

namespace statprobe::internal {

// Moves one read position through a byte buffer and assembles or splits integers byte by byte, so
// results do not depend on the host's own byte order. Reads check the remaining length first and
// report a shortage through a shared flag that stays set, so a parser can test it once after a
// series of reads. Writes append at the end and leave the read position alone.
void Packet::Forward(int64_t count) {
  int64_t moved;
  // The position is never negative, so only a positive count can overflow; it then stops at the
  // largest value, past the end of the buffer.
  if (__builtin_add_overflow(pos_, count, &moved)) moved = count < 0 ? 0 : std::numeric_limits<int64_t>::max();
  pos_ = std::max<int64_t>(moved, 0);
}

void Packet::Clear() {
  buffer_.clear();
  pos_ = 0;
}

uint64_t Packet::readBig(int width) {
  if (!CanRead(width)) {
    invalid_ = true;
    return 0;
  }
  const auto* bytes = buffer_.data() + pos_;
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  pos_ += width;
  return value;
}

uint64_t Packet::readLittle(int width) {
  if (!CanRead(width)) {
    invalid_ = true;
    return 0;
  }
  const auto* bytes = buffer_.data() + pos_;
  uint64_t value = 0;
  // Starts at the last byte, the most significant one: 0x34 0x12 gives 0x1234.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  pos_ += width;
  return value;
}

void Packet::writeBig(uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Packet::writeLittle(uint64_t value, int width) {
  for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

float Packet::ReadF32be() { return std::bit_cast<float>(ReadU32be()); }

float Packet::ReadF32le() { return std::bit_cast<float>(ReadU32le()); }

int64_t Packet::ReadVarint() {
  int64_t value = 0;
  for (int i = 0; i < 6; ++i) {
    const uint8_t byte = ReadU8();
    value |= static_cast<int64_t>(byte & 0x7F) << (7 * i);
    // A read past the end yields 0, whose clear top bit also stops the loop, with the invalid flag
    // set. For 0xAC 0x02 the groups are 44 and 2, giving 44 + 2 * 128 = 300.
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

std::string Packet::ReadString() { return std::string(ReadStringView()); }

std::string_view Packet::ReadStringView() {
  if (ReachedEnd()) {
    invalid_ = true;
    return {};
  }
  const auto* begin = buffer_.data() + pos_;
  const auto left = buffer_.size() - static_cast<std::size_t>(pos_);
  const auto* zero = static_cast<const uint8_t*>(std::memchr(begin, 0, left));
  const std::size_t length = zero != nullptr ? static_cast<std::size_t>(zero - begin) : left;
  // Without a zero byte this lands one past the end, which the ReachedEnd check above must catch
  // before the next subtraction of pos_ from the size.
  pos_ += static_cast<int64_t>(length) + 1;
  return std::string_view(reinterpret_cast<const char*>(begin), length);
}

std::vector<uint8_t> Packet::ReadRest() {
  if (ReachedEnd()) {
    invalid_ = true;
    return {};
  }
  std::vector<uint8_t> rest(buffer_.begin() + pos_, buffer_.end());
  pos_ = Length();
  return rest;
}

bool Packet::Expect(std::span<const uint8_t> expected) {
  const auto width = static_cast<int64_t>(expected.size());
  if (!CanRead(width)) {
    invalid_ = true;
    return false;
  }
  const bool same = std::equal(expected.begin(), expected.end(), buffer_.begin() + pos_);
  pos_ += width;
  return same;
}

void Packet::WriteVarint(int64_t value) {
  auto remaining = static_cast<uint64_t>(value);
  // The body runs before the test so that 0 still writes one byte.
  do {
    auto byte = static_cast<uint8_t>(remaining & 0x7F);
    remaining >>= 7;
    if (remaining != 0) byte |= 0x80;
    buffer_.push_back(byte);
  } while (remaining != 0);
}

void Packet::WriteRaw(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

void Packet::WriteString(std::string_view text) { WriteRaw(bytesOf(text)); }

}  // namespace statprobe::internal
