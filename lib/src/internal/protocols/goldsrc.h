// SPDX-License-Identifier: MIT
// The A2S queries as GoldSrc (Half-Life engine) servers answer them: the
// information request answered with the obsolete 'm' reply, the standard
// 'I' reply, or both one after the other; split responses in GoldSrc's own
// form; then the players and, when asked, the rules, as for Source. The
// exchange itself is Source's (source_query.h), with GoldSrc's dialect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "internal/packet.h"
#include "internal/protocol.h"
#include "internal/protocols/source_query.h"

namespace statprobe::internal {

// The obsolete information reply's type.
inline constexpr uint8_t kGoldSrcInfoType = 0x6D;

// The fragments of one split response in GoldSrc's form, taken one datagram
// at a time; no I/O. Each fragment: FE FF FF FF, the response id, and a
// byte whose high nibble is the fragment's index and whose low nibble the
// count of fragments; the rest is its payload. The first fragment fixes the
// id and the count. A fragment of another id is left aside and a repeated
// index counts once, so the set is complete when every index up to the
// count has arrived; a set that never completes waits for its deadline.
class GoldSrcSplitResponse {
 public:
  // The next datagram, positioned at its start. True once the set is
  // complete. Errors: "received packet isn't part of split response" (not
  // a fragment), "split packet response was malformed" (cut inside its
  // header, no payload, a count of 0 or other than the first fragment's, an
  // index at or past the count).
  Result<bool> Add(Packet datagram);
  // The payloads joined in index order, positioned past their leading
  // single-datagram header. Error: "split packet response was malformed"
  // (no such header).
  Result<Packet> Join();

 private:
  bool initial_ = true;
  int32_t id_ = 0;
  std::size_t count_ = 0;
  std::size_t arrived_ = 0;
  std::array<std::optional<Packet>, 16> fragments_;  // by index, each positioned at its payload
};

// GoldSrc's own: its split form, and its second information reply left
// behind when it comes after the first.
extern const A2SDialect kGoldSrcDialect;

// An obsolete information reply after its type byte: the address, name,
// map, folder and game texts, the players, max, protocol, server type,
// environment and visibility bytes, the mod flag and, when it is 1, the mod
// fields, then the VAC and bots bytes. Error: "received packet is invalid"
// (cut short).
Result<GoldSrc_A2SInfo> parseGoldSrcInfo(Packet& reply);

class GoldSrc final : public Protocol {
 public:
  // Its replies are A2S replies (a2sRequest reads nothing else).
  static constexpr ReplyMatch kReplies = {.Heads = kA2SReplyHeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

}  // namespace statprobe::internal
