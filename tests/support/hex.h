// SPDX-License-Identifier: MIT
// Byte fixtures written as hex text, and a readable diff when bytes differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace statprobe::testing {

using Bytes = std::vector<uint8_t>;

// "FE FD 09" or "fefd09"; whitespace is ignored. A malformed fixture aborts
// the test program, since it is a fault in the test itself.
Bytes hex(std::string_view text);

// Bytes of a text, zero bytes included when written as string_view literals.
Bytes bytes(std::string_view text);

std::string toHex(const std::vector<uint8_t>& data);

// Equal, or a failure that shows both byte lists and the first difference.
::testing::AssertionResult sameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual);

Bytes concat(std::initializer_list<Bytes> parts);

// The text with every "PORT" replaced by the port, for expected messages
// that name an ephemeral loopback port.
std::string withPort(std::string text, uint16_t port);

// Zero-terminated texts, one after the other.
Bytes texts(std::initializer_list<std::string_view> parts);

}  // namespace statprobe::testing
