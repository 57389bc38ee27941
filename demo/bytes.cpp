// SPDX-License-Identifier: MIT
#include "bytes.h"

namespace statprobe::demo {

// Appends text and integers to the end of a caller's buffer, leaving what it holds in place.
void append(Bytes& out, std::string_view text) {
  for (const char c : text) out.push_back(static_cast<uint8_t>(c));
}
void appendText(Bytes& out, std::string_view text) {
  append(out, text);
  out.push_back(0);
}
void appendLittle(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// 300 gives AC 02; testing after the push makes 0 still produce one byte, 00.
void appendVarint(Bytes& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

}  // namespace statprobe::demo
