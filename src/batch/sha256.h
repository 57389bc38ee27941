// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4), for naming a file by its content.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace statprobe::batch {

std::array<uint8_t, 32> sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace statprobe::batch
