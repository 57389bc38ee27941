// SPDX-License-Identifier: MIT
// Minecraft's texts as players read them: formatting codes are a section
// sign (U+00A7) and the character after it, which the game turns into a
// colour or a style and never shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace statprobe::internal {

// The text without its formatting codes: each section sign and the one
// character after it go (a section sign at the very end goes alone). Bytes
// that are not valid UTF-8 count as one character each.
std::string withoutFormatting(std::string_view text);

// A number carried as text: decimal, optionally signed; out of [min, max]
// it is the nearer bound, and a text that is no such number is 0, so a
// server's odd field never fails its answer.
int64_t numberOrZero(std::string_view text, int64_t min, int64_t max);

}  // namespace statprobe::internal
