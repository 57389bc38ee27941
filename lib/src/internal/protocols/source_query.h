// SPDX-License-Identifier: MIT
// The Source engine server query over UDP: the information request
// (A2S_INFO), then, as a best effort, the player list (A2S_PLAYER) and, when
// the run asks for them, the rules (A2S_RULES), each through an exchange
// that answers one challenge and joins split responses.
//
// The A2S exchange here serves every engine that speaks it: what differs
// from one engine to the next (how a split response names its fragments,
// which stray replies may come between) is an A2SDialect. The requests are
// built and the replies taken apart by functions that do no I/O; the
// exchange sends and receives between them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// One received fragment of a split response.
struct partialPacket {
  int32_t ID = 0;
  int8_t Number = 0;
  uint16_t Size = 0;  // as sent; the payload is always the rest of the datagram
  Packet Data;        // the datagram, positioned at its payload
};

// One entry of the player reply; only the name leaves the protocol.
struct SourceQuery_A2SPlayer {
  uint8_t Index = 0;
  std::string Name;
  int32_t Score = 0;
  float Duration = 0;
};

// What a request asks for: its type byte and the body before the
// challenge number. A request whose body always ends in a challenge number
// sends unchallenged until a challenge arrives.
struct SourceRequestKind {
  uint8_t type;
  std::string_view body;
  std::optional<int32_t> unchallenged;
};

// The request datagram of kind, carrying challenge when there is one. The
// bytes live in the value itself (on the exchange's frame, not the heap)
// unless the body is longer than any request the exchange sends.
class SourceRequest {
 public:
  SourceRequest(const SourceRequestKind& kind, std::optional<int32_t> challenge);
  std::span<const uint8_t> Bytes() const;

 private:
  static constexpr std::size_t kInline = 64;
  std::array<uint8_t, kInline> inline_{};
  std::size_t size_ = 0;
  std::vector<uint8_t> spilled_;  // only for a body too long for inline_
};

// The requests the exchange sends.
extern const SourceRequestKind kSourceInfoRequest;
extern const SourceRequestKind kSourcePlayersRequest;
extern const SourceRequestKind kSourceRulesRequest;

// The response types of the replies.
inline constexpr uint8_t kA2SChallengeType = 0x41;
inline constexpr uint8_t kA2SInfoType = 0x49;
inline constexpr uint8_t kA2SPlayersType = 0x44;
inline constexpr uint8_t kA2SRulesType = 0x45;
// A rules reply of a server that puts a second single-datagram header in
// front of its type byte starts with this "type".
inline constexpr uint8_t kA2SDoubledHeader = 0xFF;

// The fragments of one split response in the Source engine's form, taken
// one datagram at a time; no I/O. Each datagram's header, id, total (a
// signed byte), number (a signed byte) and size; the first datagram handled
// alone says whether the set is compressed, and then carries the
// decompressed size and checksum. The set is complete at the first
// fragment after which as many fragments were taken as its total says;
// fragments are not matched by id, and a repeated one counts again.
class SourceSplitResponse {
 public:
  // The next datagram, positioned at its start. True once the set is
  // complete. Errors: "received packet isn't part of split response" (not
  // a fragment), "split packet response was malformed" (cut inside its
  // header fields, no payload, or a 128th fragment: no total names more than
  // 127, so such a set can never complete).
  Result<bool> Add(Packet datagram);
  // The payloads joined in the order of the fragments' numbers, positioned
  // past the four bytes of its single-datagram header, unread (invalid when
  // fewer were joined). Error: `received packet that is bz2 compressed (SIZE,
  // CRC)`, as nothing is decompressed.
  Result<Packet> Join();

 private:
  bool initial_ = true;
  bool compressed_ = false;
  int32_t decompressedSize_ = 0;
  int32_t crc32_ = 0;
  std::vector<partialPacket> packets_;
};

// Every A2S reply begins with the header of a whole or of a split response:
// on a shared socket these are its exchange's datagrams.
inline constexpr ReplyHead kA2SReplyHeads[] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFE, 0xFF, 0xFF, 0xFF}};

// A received reply: its response type and what follows it.
struct A2SReply {
  uint8_t type = 0;
  Packet body;  // positioned after the type byte
};

// What an engine's A2S exchange does its own way.
struct A2SDialect {
  // Takes the first fragment of a split response (positioned at its start),
  // receives the others and joins them: the whole response positioned after
  // its single-datagram header.
  awaitable<Result<Packet>> (*collectSplit)(Connection& connection, Packet first);
  // Replies of these types that arrive while another one is awaited are
  // left behind, a few at most: the second information reply that some
  // servers send after the first.
  std::span<const uint8_t> strays;
};

// Sends one request and receives its reply: a whole datagram or a joined
// split response whose type is one of wanted. A challenge (type 0x41) is
// answered once, when allowed, by the same request carrying the challenge
// number as received. Errors: "unable to handle unknown packet type %d" (a
// header other than -1 and -2), "unable to handle unknown response type
// %d", "unable to handle response due to disallowing challenge requests",
// the split response's, and the connection's.
awaitable<Result<A2SReply>> a2sRequest(Connection& connection, const SourceRequestKind& kind,
                                       std::span<const uint8_t> wanted, bool allowChallengeRequest,
                                       const A2SDialect& dialect);

// Receives the rest of a split response of Set's form after its first
// fragment. The whole set must arrive within the time limit counted from
// its first fragment.
template <class Set>
awaitable<Result<Packet>> collectSplit(Connection& connection, Packet first) {
  Set set;
  const auto setDeadline = connection.NextDeadline();
  auto added = set.Add(std::move(first));
  while (added.ok() && !added.value()) {
    auto received = co_await connection.ReceiveSome(setDeadline, 0);
    if (!received.ok()) co_return received.error();
    added = set.Add(std::move(received).value());
  }
  if (!added.ok()) co_return added.error();
  co_return set.Join();
}

// The Source engine's own: its split form, and no stray replies.
extern const A2SDialect kSourceDialect;

// An information reply after its type byte, in its fields' order; the extra
// data only when a byte is left after the version, each flagged field in
// order. Errors: "detected The Ship response, unsupported" (application id
// 2420), "received packet is invalid" (cut short).
Result<SourceQuery_A2SInfo> parseSourceInfo(Packet& reply);
// The same, read into a record the caller already holds (a fresh one), so
// that the record is not moved on its way there. On an error info holds
// what was read so far.
Result<void> readSourceInfo(Packet& reply, SourceQuery_A2SInfo& info);

// The names of a player reply after its type byte: the count byte, then
// the complete entries up to the end (an entry cut short ends the list).
// No entry: no list.
std::optional<std::vector<std::string>> parseSourcePlayers(Packet& reply);

// The rules of a rules reply after its first byte, type: 0x45, or 0xFF for a
// reply whose type byte follows a second header (FF FF FF, then 0x45). The
// count, then name and value pairs up to the end, in the server's order;
// as with players, the pairs themselves tell how many there are, and a pair
// cut short ends the list. Errors: "unable to handle unknown response type
// %d" (no 0x45 after a second header), "received packet is invalid" (no
// count).
Result<std::vector<SourceQuery_A2SRule>> parseSourceRules(uint8_t type, Packet& reply);

// The rules of an A2S server, as a best effort: none when the exchange or
// the reply failed.
awaitable<std::optional<std::vector<SourceQuery_A2SRule>>> a2sRules(Connection& connection, const A2SDialect& dialect);

// The record as the answer's Raw: with its rules when the run asked for
// them.
template <class Info>
awaitable<RawRecord> withRulesWhenAsked(Connection& connection, const A2SDialect& dialect,
                                        const ExecuteOptions& options, Info info) {
  if (options.Rules) info.Rules = co_await a2sRules(connection, dialect);
  co_return RawRecord(std::move(info));
}

class SourceQuery final : public Protocol {
 public:
  // Its replies are A2S replies (a2sRequest reads nothing else).
  static constexpr ReplyMatch kReplies = {.Heads = kA2SReplyHeads};

  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;

  // The Source exchange for one request: the reply after its type byte,
  // which must be wantedId.
  awaitable<Result<Packet>> request(Connection& connection, const SourceRequestKind& kind, uint8_t wantedId,
                                    bool allowChallengeRequest) const;
};

}  // namespace statprobe::internal
