// SPDX-License-Identifier: MIT
// The legacy server list ping of the Java edition before 1.7, over TCP on
// the status port: the ping of 1.6 clients, and the kick message a server
// answers it with, UTF-16 text in one of two forms:
//   §1 NUL protocol NUL version NUL motd NUL online NUL max   (1.4 and later)
//   motd § online § max                                       (before 1.4)
// Servers of every version since answer it too.
//
// The ping is built and the kick message taken apart by the functions
// below, which do no I/O; Execute sends and receives between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packet.h"
#include "internal/protocol.h"

namespace statprobe::internal {

// FE 01 FA, then the MC|PingHost message: its name in UTF-16BE, the length
// of the rest, protocol 74 (1.6.4), the host in UTF-16BE and the port as a
// big-endian i32.
std::vector<uint8_t> legacyPing(std::string_view host, uint16_t port);

// The kick packet on the stream: FF, a big-endian u16 length in UTF-16
// units, then that many units; anything that does not start with FF is not
// waited for. At most 3 + 2 x 65,535 bytes, by the format.
std::optional<std::size_t> kickFrameEnd(std::span<const uint8_t> received);

// The kick message as UTF-8. Errors: "received packet is invalid" (nothing,
// or cut short), "received something else than a legacy ping response".
Result<std::string> kickTextOf(Packet& frame);

// The answer in a kick message of either form. In the §1 form a number
// field that holds no decimal number is 0; the pre-1.4 form is split at its
// last two section signs, whose counts must be numbers. Error: "received a
// kick message that is no ping response".
Result<MinecraftLegacyRaw> parseKickText(std::string_view text);

// The engine's answer: the MOTD as plain text for the server's name, the
// players' counts and no names.
Response legacyAnswer(MinecraftLegacyRaw raw);

class MinecraftLegacy final : public Protocol {
 public:
  using Protocol::Protocol;
  awaitable<Result<Answer>> Execute(Connection& connection, const ExecuteOptions& options) const override;
};

}  // namespace statprobe::internal
