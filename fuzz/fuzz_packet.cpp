// SPDX-License-Identifier: MIT
// Every read of the packet buffer, in any order, on any bytes: no read may
// touch memory outside the buffer, and a failed read consumes nothing.
#include <cstdint>
#include <cstdlib>

#include "internal/packet.h"

using statprobe::internal::ByteOrder;
using statprobe::internal::Packet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the operations; the rest is the packet.
  const std::size_t operations = data[0] % 32;
  if (size < 1 + operations) return 0;
  Packet packet(std::vector<uint8_t>(data + 1 + operations, data + size));
  packet.SetOrder(data[1] & 1 ? ByteOrder::LittleEndian : ByteOrder::BigEndian);
  for (std::size_t i = 0; i < operations; ++i) {
    const uint8_t operation = data[1 + i];
    const int64_t before = packet.Position();
    const bool fits = [&] {
      switch (operation % 12) {
        case 0: return packet.CanRead(1) ? (packet.ReadUint8(), true) : (packet.ReadUint8(), false);
        case 1: return packet.CanRead(2) ? (packet.ReadUint16(), true) : (packet.ReadUint16(), false);
        case 2: return packet.CanRead(4) ? (packet.ReadInt32(), true) : (packet.ReadInt32(), false);
        case 3: return packet.CanRead(8) ? (packet.ReadUint64(), true) : (packet.ReadUint64(), false);
        case 4: return packet.CanRead(4) ? (packet.ReadFloat32(), true) : (packet.ReadFloat32(), false);
        case 5: (void)packet.ReadVarint(); return true;
        case 6: (void)packet.ReadString(); return true;
        case 7: (void)packet.ReadRest(); return true;
        case 8: packet.Forward(static_cast<int8_t>(operation)); return true;
        case 9: packet.WriteVarint(operation); return true;
        case 10: (void)packet.ReadInt8(); return true;
        default: packet.Clear(); return true;
      }
    }();
    if (!fits && (packet.Position() != before || !packet.IsInvalid())) std::abort();
    if (packet.Position() < 0) std::abort();
  }
  return 0;
}
