// The Source engine server query over UDP: the information request
// (A2S_INFO), then, as a best effort, the player list (A2S_PLAYER), each
// through an exchange that answers one challenge and joins split responses.
#pragma once

#include <cstdint>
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
  std::vector<uint8_t> Data;
};

// One entry of the player reply; only the name leaves the protocol.
struct SourceQuery_A2SPlayer {
  uint8_t Index = 0;
  std::string Name;
  int32_t Score = 0;
  float Duration = 0;
};

class SourceQuery final : public Protocol {
 public:
  uint16_t DefaultPort() const override { return 27015; }
  Result<Response> Execute(NetworkHelper helper) const override;
  std::string_view Name() const override { return "source"; }
  std::string_view Network() const override { return "udp"; }
  uint16_t Priority() const override { return 1; }

  // Sends one request datagram and returns the response (one datagram or a
  // joined split response), little-endian, positioned after its type byte,
  // which must be wantedId. A challenge (type 0x41) is answered once, when
  // allowed, by the same request carrying the challenge number.
  Result<Packet> request(NetworkHelper& helper, const Packet& requestPacket, uint8_t wantedId,
                         bool allowChallengeRequest) const;
  // Dispatches a received datagram on its header: -1 is a whole response,
  // -2 a fragment of a split one.
  Result<Packet> handleReceivedPacket(NetworkHelper& helper, Packet packet) const;
  // Collects the fragments of a split response, starting with the one that
  // arrived first, and joins their payloads in fragment order.
  Result<Packet> handleMultiplePackets(NetworkHelper& helper, Packet initialPacket) const;
};

}  // namespace statprobe::internal
