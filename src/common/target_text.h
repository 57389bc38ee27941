// SPDX-License-Identifier: MIT
// The syntax of one target as the front ends read it, in a line of a
// target list (statprobe-batch) or in target= of a request
// (statprobe-exporter): white space around it goes, a blank text or a
// comment is no target, and a refused one says why in one form. Nothing
// here touches the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "statprobe/address.h"

namespace statprobe::cli {

// The longest target text that is read; a longer one is refused.
inline constexpr std::size_t kMaxTargetBytes = 4096;
// How much of an over-long text its refusal shows, before "...".
inline constexpr std::size_t kLongTargetShownBytes = 64;

// The white space around a target: space, tab, CR, VT and FF.
bool isTargetSpace(char c);

// "invalid target: " and the reason: the one form of every refusal.
std::string invalidTarget(std::string_view reason);

struct BlankTarget {};    // empty, or white space only
struct CommentTarget {};  // "#" is its first byte after white space: a comment alone
struct RefusedTarget {
  std::string shown;  // the trimmed text, or the cut head of a long one marked "..."
  std::string why;    // "invalid target: ..."
};
struct NamedTarget {
  Address address;
  std::string label;  // the trimmed text without its comment; HOST:PORT for HOST PORT
  std::string game = {};  // GAME of GAME://…, as written; empty for none
};
using TargetText = std::variant<BlankTarget, CommentTarget, NamedTarget, RefusedTarget>;

// A whole target text. A "#" that starts the text or follows white space
// starts a comment, which runs to the end and is dropped. Trimmed of white
// space on both sides, what is left names a target in the syntax of
// ParseAddress, or is HOST PORT: two words separated by white space, the
// second starting with a digit, the host a name, a dotted quad or an IPv6
// literal with or without brackets, read as HOST:PORT and labelled so
// ("::1 25565" is "[::1]:25565"). A text
// longer than kMaxTargetBytes before any comment is refused ("invalid
// target: line is longer than 4096 bytes"), unless it is blank; its head is
// trimmed on the left only and cut at kLongTargetShownBytes, never inside a
// UTF-8 sequence.
//
// Any of these forms may follow GAME:// to name the target's game
// (statprobe/games.h): "valheim://host:2456", "valheim://host 2456"; GAME
// is letters, digits, "-" and "_", and the label keeps the prefix
// ("valheim://host:2456"). No text valid without it has "://", and one
// whose rest is no target is refused whole, for the reason it always was.
TargetText readTarget(std::string_view text);

// The same, of a text of which only its first bytes are at hand: head holds
// all of it when it is no longer than kMaxTargetBytes, else at least its
// first kMaxTargetBytes + 1 bytes; length is the whole text's, and
// restHasText says whether a byte past head is not white space.
TargetText readTargetHead(std::string_view head, std::size_t length, bool restHasText);

}  // namespace statprobe::cli
