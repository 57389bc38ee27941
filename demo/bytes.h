// SPDX-License-Identifier: MIT
// The byte strings the demo's canned replies are built from, and the ways
// they are appended to: text as it is, text with its terminating zero,
// little-endian integers and the Minecraft varint.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace statprobe::demo {

using Bytes = std::vector<uint8_t>;

// The bytes of text, without a terminator.
void append(Bytes& out, std::string_view text);
// The bytes of text and a zero byte after them.
void appendText(Bytes& out, std::string_view text);
// The low width bytes of value, least significant first.
void appendLittle(Bytes& out, uint64_t value, int width);
// value in 7-bit groups, least significant first, the high bit set on every
// byte but the last.
void appendVarint(Bytes& out, uint64_t value);

}  // namespace statprobe::demo
