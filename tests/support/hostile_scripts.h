// SPDX-License-Identifier: MIT
// The hostile servers the binary is tested against, as HostileServer
// scripts: each one is a server that once held, crashed or fooled the tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/hostile_server.h"

namespace statprobe::testing {

// The Minecraft query reply's "hostname" and what the report names it.
inline constexpr std::string_view kQueryHostname = "hostile";

// The Minecraft query answers at once. Source answers each request with a
// challenge and then, for the requests chosen, with a set of 127 fragments
// of 17 bytes (FE FF FF FF 07 00 00 00 7F n 11 00, then the bytes), one
// every gap, that together make the usual reply; a request not chosen gets
// its whole reply at once.
HostileServer::Script tricklingSplitSets(std::chrono::milliseconds gap, bool info, bool players);

// The Minecraft query is silent and there is no TCP listener. Source takes
// its time but keeps every bound: each reply comes one gap after its
// request, and each split set's second fragment one more gap after its
// first, so a set spans the time limit measured from its request but not
// from its first fragment.
HostileServer::Script slowSource(std::chrono::milliseconds gap);

// The size of the Source server name in hugeSplitName: the rest of a set of
// 127 full loopback datagrams (65,507 bytes, 65,495 of them payload).
inline constexpr std::size_t kHugeSplitFragments = 127;
inline constexpr std::size_t kHugeSplitPayload = 65'495;
std::size_t hugeSplitNameSize();

// Source answers the information request with a complete split set of 127
// full-size datagrams whose server name is all 0xFF bytes (8.3 MB that turn
// into about 100 MB of report), and the player list at once. The Minecraft
// query fails at once; no TCP listener.
HostileServer::Script hugeSplitName();

// Only the Minecraft status answers, with this text; both UDP protocols
// fail at once.
HostileServer::Script statusOnly(std::string_view text);

// Source drops the first request of each kind (information, players) and
// answers the rest, each with a challenge first; the Minecraft query is
// silent and there is no TCP listener. A client that sends an unanswered
// request again gets the Source answer.
HostileServer::Script lossySource();

// The Minecraft query answers its handshake with this challenge token; the
// rest is silent and there is no TCP listener.
HostileServer::Script challengeToken(std::string token);

}  // namespace statprobe::testing
