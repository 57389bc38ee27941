// SPDX-License-Identifier: MIT
// The protocols the demo speaks, by the library's registry names.
//
// -protocols takes the registry's names separated by commas, or none (for a
// server that answers nothing): beside source, minecraft_udp and
// minecraft_tcp, which a server speaks unless told otherwise (the registry's
// usual protocols), minecraft_bedrock (the unconnected ping, on the UDP
// port), minecraft_legacy (the legacy ping, on the TCP port: a connection
// whose first byte is FE), goldsrc (the A2S queries as a GoldSrc server
// answers them, in place of source, whose requests are the same), quake3
// (getstatus, on the UDP port), mumble (the ping, on the UDP port) and fivem
// (getinfo on the UDP port, and its HTTP documents on the TCP port: a
// connection that starts with "GET ").
#pragma once

#include <optional>
#include <string_view>

namespace statprobe::demo {

// What a server answers, one flag per behaviour of the demo's own.
struct Enabled {
  bool source = false;
  bool minecraftUdp = false;
  bool minecraftTcp = false;
  bool goldsrc = false;  // answers the A2S queries in place of source
  bool minecraftBedrock = false;
  bool minecraftLegacy = false;  // on the TCP port, beside the status exchange
  bool quake3 = false;
  bool mumble = false;
  bool fivem = false;  // on both ports; its HTTP beside the status exchange
};

// The first name of the library's registry that the demo has no behaviour
// for, or nothing when every one has: the demo refuses to start without one,
// so that a protocol new to the library cannot be missing here unnoticed.
std::optional<std::string_view> unspokenProtocol();

// The behaviours of the registry's usual protocols: what a server speaks
// when -protocols does not say.
Enabled usualProtocols();

// enabled as a -protocols list names it, every other behaviour off; false,
// with the reason on standard error, for a name outside the registry or for
// both source and goldsrc (which answer the same requests).
bool enableProtocols(std::string_view list, Enabled& enabled);

}  // namespace statprobe::demo
