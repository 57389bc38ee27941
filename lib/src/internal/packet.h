// SPDX-License-Identifier: MIT
// The byte buffer every protocol builds its requests in and takes its
// answers apart with.
//
// Reads never fail loudly: a read that needs more bytes than remain sets the
// sticky invalid flag, consumes nothing and yields zero (or empty), so a
// parser runs its whole series of reads and asks IsInvalid() once. No read
// ever touches a byte outside the buffer. Writes append to the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statprobe::internal {

enum class ByteOrder { None, BigEndian, LittleEndian };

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

  // Multi-byte reads and writes of a packet whose order was never set use
  // big-endian.
  void SetOrder(ByteOrder order) { order_ = order; }
  // Moves the read position; it never goes below 0 and may pass the end.
  void Forward(int64_t count);
  // Empties the buffer and rewinds; the byte order and invalid flag stay.
  void Clear();

  uint8_t ReadUint8() { return static_cast<uint8_t>(readUnsigned(1)); }
  int8_t ReadInt8() { return static_cast<int8_t>(ReadUint8()); }
  uint16_t ReadUint16() { return static_cast<uint16_t>(readUnsigned(2)); }
  uint32_t ReadUint32() { return static_cast<uint32_t>(readUnsigned(4)); }
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUint32()); }
  uint64_t ReadUint64() { return readUnsigned(8); }
  float ReadFloat32();
  // 7 bits per byte, least significant group first, at most six bytes; the
  // sixth byte ends the number whatever its top bit says. Never negative.
  int64_t ReadVarint();
  // The bytes up to the next zero byte, or to the end of the buffer when
  // there is none; the position moves one past the stopping point.
  std::string ReadString();
  // Every byte from the position to the end.
  std::vector<uint8_t> ReadRest();
  // The bytes from the position to the end, without reading them.
  std::span<const uint8_t> Remaining() const {
    return std::span<const uint8_t>(buffer_).subspan(static_cast<std::size_t>(std::min(pos_, Length())));
  }
  void Reserve(std::size_t bytes) { buffer_.reserve(bytes); }

  void WriteRaw(std::span<const uint8_t> bytes);
  void WriteUint8(uint8_t value) { buffer_.push_back(value); }
  void WriteUint16(uint16_t value) { writeUnsigned(value, 2); }
  void WriteInt32(int32_t value) { writeUnsigned(static_cast<uint32_t>(value), 4); }
  // The value must not be negative.
  void WriteVarint(int64_t value);
  void WriteString(std::string_view text);

 private:
  // The one bounds-checked primitive every fixed-size read is built on.
  uint64_t readUnsigned(int width);
  void writeUnsigned(uint64_t value, int width);

  std::vector<uint8_t> buffer_;
  int64_t pos_ = 0;
  bool invalid_ = false;
  ByteOrder order_ = ByteOrder::None;
};

// Bytes of a text, for writing it with WriteRaw or comparing.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace statprobe::internal
