// SPDX-License-Identifier: MIT
// Minecraft status over TCP: a handshake that switches the connection to
// the status state, a status request, and one status response whose JSON
// text is decoded into MinecraftTCPRaw.
//
// The requests are built and the response taken apart by the functions
// below, which do no I/O; Execute sends and receives between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

class MinecraftTCP final : public Protocol {
 public:
  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

// An item of a kind the packet builder cannot write, named by its text.
struct UnhandledItem {
  std::string text;
};

// One item of a packet body: nothing, a byte list (as is), a text (length
// VarInt and bytes), a 16-bit number (big-endian), a whole number (VarInt,
// never negative), or something else.
using MCPacketItem = std::variant<std::monostate, std::vector<uint8_t>, std::string, uint16_t, int64_t, UnhandledItem>;

// One framed packet, big-endian: the body's length as a VarInt, then the
// body. An item it cannot write is left out, with the notice
// "statprobe: unhandled type %s for Minecraft TCP packet, ignoring...\n"
// on standard output.
Packet buildMCPacket(std::span<const MCPacketItem> items);

// The handshake naming host and port with next state 1 (status), then the
// status request: the exchange's one write.
std::vector<uint8_t> statusRequests(const std::string& host, uint16_t port);

// How many bytes of what has arrived on a stream make the reply: nothing
// while that is not known yet; a size at most what has arrived once the
// reply must not be waited for any longer.
using FrameEnd = std::optional<std::size_t> (*)(std::span<const uint8_t> received);

// A status response frame: its length VarInt and that many bytes. A length
// beyond the largest frame the protocol can announce (2,097,151 bytes), or
// a packet id other than 0, is not waited for: the frame ends with what has
// arrived.
std::optional<std::size_t> statusFrameEnd(std::span<const uint8_t> received);

// Receives until frameEnd says the reply is whole, the peer ends the
// stream, or the time limit, counted from the first receive, passes;
// bytes after the reply are dropped.
awaitable<Result<Packet>> receiveFrame(Connection& connection, FrameEnd frameEnd);

// The status text of a status response frame: the bytes up to a zero byte
// or the frame's end. Errors: "received something else than a status
// response" (a packet id other than 0, tested first), "received packet is
// invalid" (cut short). The text is read in place: it lives as long as the
// frame, unwritten.
Result<std::string_view> statusTextOf(Packet& frame);

// The engine's answer for a decoded status: the version name as the
// server's name, the sample's names when there are any.
Response statusAnswer(MinecraftTCPRaw raw);

}  // namespace statprobe::internal
