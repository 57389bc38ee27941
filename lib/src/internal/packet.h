// SPDX-License-Identifier: MIT
// The byte buffer every protocol builds its requests in and takes its
// answers apart with.
//
// Reads never fail loudly: a read that needs more bytes than remain sets the
// sticky invalid flag, consumes nothing and yields zero (or empty), so a
// parser runs its whole series of reads and asks IsInvalid() once. No read
// ever touches a byte outside the buffer. Writes append to the end.
//
// Every multi-byte read and write names its byte order: be for big-endian
// (most significant byte first), le for little-endian.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statprobe::internal {

class Packet {
 public:
  Packet() = default;
  explicit Packet(std::vector<uint8_t> bytes) : buffer_(std::move(bytes)) {}

  int64_t Length() const { return static_cast<int64_t>(buffer_.size()); }
  bool CanRead(int64_t bytes) const { return pos_ <= Length() - bytes; }
  bool ReachedEnd() const { return !CanRead(1); }
  bool IsInvalid() const { return invalid_; }
  int64_t Position() const { return pos_; }
  const std::vector<uint8_t>& GetBuffer() const { return buffer_; }
  // The bytes themselves, leaving the packet empty.
  std::vector<uint8_t> TakeBuffer() && { return std::move(buffer_); }

  // Moves the read position; it never goes below 0 and may pass the end.
  void Forward(int64_t count);
  // Empties the buffer and rewinds; the invalid flag stays.
  void Clear();

  uint8_t ReadU8() { return static_cast<uint8_t>(readBig(1)); }
  int8_t ReadI8() { return static_cast<int8_t>(ReadU8()); }
  uint16_t ReadU16be() { return static_cast<uint16_t>(readBig(2)); }
  uint16_t ReadU16le() { return static_cast<uint16_t>(readLittle(2)); }
  uint32_t ReadU32be() { return static_cast<uint32_t>(readBig(4)); }
  uint32_t ReadU32le() { return static_cast<uint32_t>(readLittle(4)); }
  int32_t ReadI32be() { return static_cast<int32_t>(ReadU32be()); }
  int32_t ReadI32le() { return static_cast<int32_t>(ReadU32le()); }
  uint64_t ReadU64be() { return readBig(8); }
  uint64_t ReadU64le() { return readLittle(8); }
  // The bits of a 32-bit read as an IEEE 754 single-precision number.
  float ReadF32be();
  float ReadF32le();
  // 7 bits per byte, least significant group first, at most six bytes; the
  // sixth byte ends the number whatever its top bit says. Never negative.
  int64_t ReadVarint();
  // The bytes up to the next zero byte, or to the end of the buffer when
  // there is none; the position moves one past the stopping point.
  std::string ReadString();
  // The same bytes read in place: valid while the packet lives unwritten.
  std::string_view ReadStringView();
  // Every byte from the position to the end.
  std::vector<uint8_t> ReadRest();
  // Reads as many bytes as expected holds and tells whether they are those
  // bytes. With fewer left it consumes nothing and sets the invalid flag;
  // other bytes are consumed all the same, so the caller decides what a
  // mismatch means.
  bool Expect(std::span<const uint8_t> expected);
  // The bytes from the position to the end, without reading them.
  std::span<const uint8_t> Remaining() const {
    return std::span<const uint8_t>(buffer_).subspan(static_cast<std::size_t>(std::min(pos_, Length())));
  }
  void Reserve(std::size_t bytes) { buffer_.reserve(bytes); }

  void WriteRaw(std::span<const uint8_t> bytes);
  void WriteU8(uint8_t value) { buffer_.push_back(value); }
  void WriteU16be(uint16_t value) { writeBig(value, 2); }
  void WriteU16le(uint16_t value) { writeLittle(value, 2); }
  void WriteI32be(int32_t value) { writeBig(static_cast<uint32_t>(value), 4); }
  void WriteI32le(int32_t value) { writeLittle(static_cast<uint32_t>(value), 4); }
  void WriteU64be(uint64_t value) { writeBig(value, 8); }
  void WriteU64le(uint64_t value) { writeLittle(value, 8); }
  // The value must not be negative.
  void WriteVarint(int64_t value);
  void WriteString(std::string_view text);

 private:
  // The bounds-checked primitives every fixed-size read is built on.
  uint64_t readBig(int width);
  uint64_t readLittle(int width);
  void writeBig(uint64_t value, int width);
  void writeLittle(uint64_t value, int width);

  std::vector<uint8_t> buffer_;
  int64_t pos_ = 0;
  bool invalid_ = false;
};

// Bytes of a text, for writing it with WriteRaw or comparing.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace statprobe::internal
