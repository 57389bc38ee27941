// SPDX-License-Identifier: MIT
// The Source engine server query over UDP: the information request
// (A2S_INFO), then, as a best effort, the player list (A2S_PLAYER), each
// through an exchange that answers one challenge and joins split responses.
#pragma once

#include <cstdint>
#include <optional>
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

class SourceQuery final : public Protocol {
 public:
  // Every reply begins with the header of a whole or of a split response.
  static constexpr ReplyHead kReplyHeads[] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFE, 0xFF, 0xFF, 0xFF}};
  constexpr SourceQuery()
      : Protocol({.Name = "source", .Network = "udp", .DefaultPort = 27015, .Priority = 1, .ReplyHeads = kReplyHeads}) {}
  awaitable<Result<Response>> Execute(NetworkHelper& helper, const ExecuteOptions& options) const override;

  // Sends one request datagram and returns the response (one datagram or a
  // joined split response), little-endian, positioned after its type byte,
  // which must be wantedId. A challenge (type 0x41) is answered once, when
  // allowed, by the same request carrying the challenge number.
  awaitable<Result<Packet>> request(NetworkHelper& helper, const SourceRequestKind& kind, uint8_t wantedId,
                                    bool allowChallengeRequest) const;
  // Dispatches a received datagram on its header: -1 is a whole response,
  // -2 a fragment of a split one.
  awaitable<Result<Packet>> handleReceivedPacket(NetworkHelper& helper, Packet packet) const;
  // Collects the fragments of a split response, starting with the one that
  // arrived first (read past its header), and joins their payloads in
  // fragment order. The whole set must arrive within the time limit counted
  // from its first fragment.
  awaitable<Result<Packet>> handleMultiplePackets(NetworkHelper& helper, Packet initialPacket) const;
};

// The request datagram of kind, carrying challenge when there is one.
Packet sourceRequest(const SourceRequestKind& kind, std::optional<int32_t> challenge);

// The requests the exchange sends.
extern const SourceRequestKind kSourceInfoRequest;
extern const SourceRequestKind kSourcePlayersRequest;

}  // namespace statprobe::internal
