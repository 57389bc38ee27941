// SPDX-License-Identifier: MIT
// Every read of the packet buffer, in any order, on any bytes: no read may
// touch memory outside the buffer, and a failed read consumes nothing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>

#include "internal/packet.h"

using statprobe::internal::Packet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the operations; the rest is the packet.
  const std::size_t operations = data[0] % 32;
  if (size < 1 + operations) return 0;
  Packet packet(std::vector<uint8_t>(data + 1 + operations, data + size));
  const bool little = data[1] & 1;
  for (std::size_t i = 0; i < operations; ++i) {
    const uint8_t operation = data[1 + i];
    const int64_t before = packet.Position();
    // A read of width bytes, in the order the input chose: whether it fit.
    const auto read = [&](int64_t width, auto littleRead, auto bigRead) {
      const bool fit = packet.CanRead(width);
      (void)(packet.*(little ? littleRead : bigRead))();
      return fit;
    };
    const bool fits = [&] {
      switch (operation % 13) {
        case 0: return read(1, &Packet::ReadU8, &Packet::ReadU8);
        case 1: return read(2, &Packet::ReadU16le, &Packet::ReadU16be);
        case 2: return read(4, &Packet::ReadI32le, &Packet::ReadI32be);
        case 3: return read(8, &Packet::ReadU64le, &Packet::ReadU64be);
        case 4: return read(4, &Packet::ReadF32le, &Packet::ReadF32be);
        case 5: (void)packet.ReadVarint(); return true;
        case 6: (void)packet.ReadString(); return true;
        case 7: (void)packet.ReadRest(); return true;
        case 8: packet.Forward(static_cast<int8_t>(operation)); return true;
        case 9: packet.WriteVarint(operation); return true;
        case 10: return read(1, &Packet::ReadI8, &Packet::ReadI8);
        case 11: {
          // The operation bytes that follow this one, as the bytes expected.
          const std::span<const uint8_t> expected(data + 1 + i, std::min<std::size_t>(operation % 5, operations - i));
          const bool fit = packet.CanRead(static_cast<int64_t>(expected.size()));
          (void)packet.Expect(expected);
          return fit;
        }
        default: packet.Clear(); return true;
      }
    }();
    if (!fits && (packet.Position() != before || !packet.IsInvalid())) std::abort();
    if (packet.Position() < 0) std::abort();
  }
  return 0;
}
