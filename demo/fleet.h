// SPDX-License-Identifier: MIT
// The fleet: the ports a server binds on 127.0.0.1, TCP and UDP on each,
// and the part each plays.
//
// -fleet gives the ports parts to play, so that a benchmark knows each
// port's true answer: port FIRST+i plays the kind at i modulo the list's
// length. The kinds:
//   answer             every protocol of -protocols answers (the default);
//   java-udp-filtered  the Minecraft status answers on TCP; UDP is bound and
//                      silent;
//   java-udp-closed    the Minecraft status answers on TCP; UDP is closed
//                      (the kernel answers port unreachable);
//   source             the Source query answers on UDP, every other datagram
//                      is ignored; TCP is closed (connection refused);
//   quake3             the Quake 3 queries (getstatus, getinfo) answer on UDP,
//                      whatever -protocols says, every other datagram is
//                      ignored; TCP is closed;
//   mumble             the Mumble ping answers on UDP, whatever -protocols
//                      says, every other datagram is ignored; TCP is closed;
//   fivem              FiveM's getinfo answers on UDP and its documents over
//                      HTTP on TCP, whatever -protocols says; nothing else
//                      answers;
//   dead               TCP connections complete and nothing ever comes back
//                      (each is held until the client closes it, or for a
//                      minute); UDP is bound and silent;
//   closed             TCP and UDP closed.
// A closed port still holds its descriptor (a TCP socket bound and not
// listening, a UDP socket connected to itself), so no other program takes
// it meanwhile. "mixed" stands for the ten kinds
//   java-udp-filtered,java-udp-closed,java-udp-filtered,source,java-udp-filtered,
//   dead,java-udp-filtered,java-udp-closed,java-udp-filtered,source
// (servers as the internet has them: 50% Java with UDP filtered, 20% Java
// with UDP closed, 20% Source, 10% dead). With -fleet a second line follows
// the first: "fleet KIND,KIND...", the list as it was expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocols.h"
#include "socket.h"

namespace statprobe::demo {

// The parts a fleet's port can play (see above).
enum class TcpPlay { Answer, Hold, Refuse };
enum class UdpPlay { Answer, SourceOnly, Quake3Only, Silent, Unreachable };

struct Kind {
  std::string_view name;
  TcpPlay tcp;
  UdpPlay udp;
  // The protocols the port answers whatever -protocols says; none: those
  // of -protocols.
  const Enabled* speaks = nullptr;
};

// Ports that speak one protocol alone.
inline constexpr Enabled kMumbleOnly = Enabled::only("mumble");
inline constexpr Enabled kFiveMOnly = Enabled::only("fivem");

inline constexpr Kind kKinds[] = {
    {"answer", TcpPlay::Answer, UdpPlay::Answer},
    {"java-udp-filtered", TcpPlay::Answer, UdpPlay::Silent},
    {"java-udp-closed", TcpPlay::Answer, UdpPlay::Unreachable},
    {"source", TcpPlay::Refuse, UdpPlay::SourceOnly},
    {"quake3", TcpPlay::Refuse, UdpPlay::Quake3Only},
    {"mumble", TcpPlay::Refuse, UdpPlay::Answer, &kMumbleOnly},
    {"fivem", TcpPlay::Answer, UdpPlay::Answer, &kFiveMOnly},
    {"dead", TcpPlay::Hold, UdpPlay::Silent},
    {"closed", TcpPlay::Refuse, UdpPlay::Unreachable},
};
inline constexpr const Kind& kAnswer = kKinds[0];

// The kinds of a -fleet value ("mixed" or names separated by commas), in
// order; empty when a name is unknown.
std::vector<const Kind*> parseFleet(std::string_view list);

// The names of the kinds, separated by commas, as "fleet KIND,KIND..."
// prints them.
std::string fleetText(const std::vector<const Kind*>& fleet);

// One port: its TCP socket, its UDP socket and the part it plays.
struct Port {
  uint16_t number = 0;
  Socket tcp;
  Socket udp;
  const Kind* kind = &kAnswer;
};

// The single port: with 0, the system picks it for TCP and UDP must then be
// free on the same number, which is retried a few times. Nothing, with
// errno telling why, when it cannot be had.
std::optional<Port> bindSinglePort(uint16_t number, const Kind& kind);

// count ports from first on, port i playing fleet[i % size]; or, when one is
// taken, how many of them could be bound before it.
struct BoundRange {
  std::vector<Port> ports;
  std::size_t failedAt = 0;
};

BoundRange bindRange(uint16_t first, std::size_t count, const std::vector<const Kind*>& fleet);

// A free range of count ports, port i playing fleet[i % size], preferably
// between 10000 and the start of the ephemeral ports, else anywhere outside
// those, so that the clients' own ports stay plentiful and are never a
// fleet's; empty when there is none.
std::vector<Port> bindFreeRange(std::size_t count, const std::vector<const Kind*>& fleet);

}  // namespace statprobe::demo
