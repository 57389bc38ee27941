// SPDX-License-Identifier: MIT
// The Quake 3 family's status query over UDP (ioquake3, OpenArena, Call of
// Duty, Wolfenstein: Enemy Territory, Urban Terror, ...): an out-of-band
// "getstatus" with a challenge of our own, answered by a "statusResponse"
// that puts the challenge first in the server's info string and lists the
// players, one line each.
//
// The request is built and the reply taken apart by the functions below,
// which do no I/O; Execute sends and receives between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// The challenge's length: characters of [0-9a-z], which the server's command
// parser takes as one word and its info strings carry unchanged.
inline constexpr std::size_t kQuake3ChallengeSize = 8;

// What one reply may hold: ioquake3's info strings hold at most 8 KiB
// (BIG_INFO_STRING) and its servers at most 64 clients, so these leave room
// for every engine of the family while a hostile datagram of 64 KiB of
// one-byte pairs or lines still cannot make a reply hold megabytes.
inline constexpr std::size_t kQuake3MostInfoPairs = 1024;
inline constexpr std::size_t kQuake3MostPlayers = 1024;

// Out-of-band messages begin with FF FF FF FF.
inline constexpr ReplyLead kQuake3ReplyLeads[] = {{{0xFF, 0xFF, 0xFF, 0xFF}, 4}};

class Quake3 final : public Protocol {
 public:
  // FF FF FF FF "getstatus " and the challenge; the reply's
  // FF FF FF FF "statusResponse\n\challenge\" and the same characters. A
  // server that puts the challenge elsewhere in its info string is read on
  // a socket of its own, not on a shared one.
  static constexpr ReplyTag kTag = {.InRequest = 14, .InReply = 30, .Width = kQuake3ChallengeSize};
  static constexpr ReplyMatch kReplies = {.Tag = kTag, .Leads = kQuake3ReplyLeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

// kQuake3ChallengeSize characters of [0-9a-z] drawn from seed.
std::string quake3Challenge(uint64_t seed);

// FF FF FF FF "getstatus CHALLENGE\n".
Packet quake3StatusRequest(std::string_view challenge);

// A status reply to the request with this challenge: FF FF FF FF
// "statusResponse" and a line feed; the info string up to the next line
// feed (or the datagram's end), "\key\value" pairs in order, where a last
// key without its value has an empty one; then one line per player,
// "SCORE PING "NAME"": the name is the text between the line's first
// double quote and the next (or the line's end), and the numbers are the
// first two words before it (a word that is no number reads 0, as do
// missing ones; fields some engines add after them are not kept). Empty
// lines are no players. The first "challenge" pair must carry this
// challenge and is left out of Info, as it is ours; the other pairs are
// kept as sent, colour codes and all. Errors: "sent a status request, but
// didn't receive a status response back", "received status response for
// another challenge" (no challenge, or another one), "received status
// response with more than 1024 info keys" or "... more than 1024 players".
Result<Quake3Raw> parseQuake3Status(std::span<const uint8_t> reply, std::string_view challenge);

// A name as players read it: each colour code, a caret and the character
// after it, is removed, where that character may be any but a caret (a
// character of several UTF-8 bytes goes whole; an invalid byte goes alone).
// A caret before a caret is kept, and the second is read anew ("^^1a" reads
// "^a"); a caret at the very end is kept.
std::string withoutColourCodes(std::string_view text);

// The engine's answer: sv_hostname (else hostname) without colour codes as
// the name, the player lines as the players (their names without colour
// codes) and sv_maxclients as the room.
Response quake3Answer(Quake3Raw raw);

}  // namespace statprobe::internal
