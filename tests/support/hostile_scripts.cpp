// SPDX-License-Identifier: MIT
#include "support/hostile_scripts.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

// Builds the UDP datagrams and TCP bytes that a HostileServer sends in each scripted case. A
// script's udp callback picks its answer by request kind, and an empty list means silence. Where
// Source gives a real reply, a request without a challenge first gets kSourceChallenge, and the
// reply follows once the request comes back with one. Long replies pass through splitSet, which
// cuts them into numbered fragments. The callbacks run on the server's thread after the function
// that made them has returned, so they capture parameters by value.
const Bytes kSourceChallenge = hex("FF FF FF FF 41 4B A1 7C 03");
// An information reply: the texts n, m, f, g, then version 1.0 and extra data.
const Bytes kSourceInfo = concat({hex("FF FF FF FF 49 11"), texts({"n", "m", "f", "g"}), hex("F0 00 01 02 00 64 6C 00 01"),
                                  texts({"1.0"}), hex("B1 87 69 FF FF FF FF FF FF FF FF"), texts({"k"}),
                                  hex("F0 00 00 00 00 00 00 00")});
const Bytes kSourcePlayers = concat({hex("FF FF FF FF 44 01 00"), texts({"a"}), hex("01 00 00 00 00 00 80 3F")});
// A reply of a type no request asks for: the exchange fails at once.
const Bytes kSourceRefusal = hex("FF FF FF FF 00");
const Bytes kMinecraftRefusal = hex("00 00 00 00 00");

// The request's session id in a Minecraft query reply of this type.
Bytes minecraftReply(const Bytes& request, uint8_t type, const Bytes& body) {
  // Bytes 3 to 6 of the request are its session id, after FE FD and the type, so the request must
  // hold at least seven bytes.
  return concat({Bytes{type}, Bytes(request.begin() + 3, request.begin() + 7), body});
}

std::vector<Datagram> minecraftQuery(RequestKind kind, const Bytes& request) {
  if (kind == RequestKind::MinecraftHandshake) return {{0ms, minecraftReply(request, 0x09, texts({"9513307"}))}};
  if (kind == RequestKind::MinecraftStat) {
    // The last empty text of each group adds a lone zero byte, which ends the key and value pairs
    // and then the player names.
    const Bytes body = concat({texts({"splitnum", "\x80", "hostname", kQueryHostname, "numplayers", "1", "maxplayers",
                                      "8", ""}),
                               hex("01"), texts({"player_", "", "a", ""})});
    return {{0ms, minecraftReply(request, 0x00, body)}};
  }
  return {};
}

// The size goes out low byte first, so 17 becomes 11 00 and 65,495 becomes D7 FF. It has to fit in
// 16 bits.
Bytes fragment(uint8_t total, uint8_t number, const Bytes& data) {
  const auto size = static_cast<uint16_t>(data.size());
  return concat({hex("FE FF FF FF 07 00 00 00"), Bytes{total, number, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)},
                 data});
}

// The reply cut into fragments of at most piece bytes, one every gap.
std::vector<Datagram> splitSet(const Bytes& reply, std::size_t piece, std::chrono::milliseconds gap = 0ms) {
  // Rounds up, so a shorter last piece still gets its fragment. The count is sent as one byte and
  // must stay at or below 255.
  const std::size_t count = (reply.size() + piece - 1) / piece;
  std::vector<Datagram> set;
  for (std::size_t i = 0; i < count; ++i) {
    const auto begin = reply.begin() + static_cast<long>(i * piece);
    const auto end = reply.begin() + static_cast<long>(std::min(reply.size(), (i + 1) * piece));
    // Each wait counts from the datagram before it, so fragment i is due i + 1 gaps after the
    // request.
    set.push_back({gap, fragment(static_cast<uint8_t>(count), static_cast<uint8_t>(i), Bytes(begin, end))});
  }
  return set;
}

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC
// 02. The loop body runs before its test, so 0 still gives one byte.
Bytes varint(std::size_t value) {
  Bytes out;
  do {
    auto byte = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
  return out;
}

}  // namespace

HostileServer::Script tricklingSplitSets(std::chrono::milliseconds gap, bool info, bool players) {
  HostileServer::Script script;
  script.udp = [gap, info, players](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    const bool isInfo = kind == RequestKind::SourceInfo;
    // The handshake and stat requests are answered here at once, and any other kind gets silence.
    if (!isInfo && kind != RequestKind::SourcePlayers) return minecraftQuery(kind, request);
    if (!challenged(request)) return {{0ms, kSourceChallenge}};
    if (!(isInfo ? info : players)) return {{0ms, isInfo ? kSourceInfo : kSourcePlayers}};
    // Seventeen bytes a fragment; the set, were it ever whole, is the usual reply.
    Bytes whole = isInfo ? kSourceInfo : kSourcePlayers;
    // Pads the reply with zero bytes to 2,159, which splitSet cuts into exactly 127 fragments.
    // With a gap of 100 ms the last one is due 12.7 s after the request.
    whole.resize(127 * 17);
    return splitSet(whole, 17, gap);
  };
  return script;
}

HostileServer::Script slowSource(std::chrono::milliseconds gap) {
  HostileServer::Script script;
  script.udp = [gap](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    if (kind != RequestKind::SourceInfo && kind != RequestKind::SourcePlayers) return {};
    if (!challenged(request)) return {{gap, kSourceChallenge}};
    const Bytes& whole = kind == RequestKind::SourceInfo ? kSourceInfo : kSourcePlayers;
    // Half the size, rounded up, gives two fragments: the 17 bytes of kSourcePlayers split into 9
    // and 8.
    return splitSet(whole, (whole.size() + 1) / 2, gap);
  };
  return script;
}

// Must match the fields hugeSplitName writes around the name, or the set no longer fills its 127
// fragments exactly. The total is 127 * 65,495 = 8,317,865 bytes, and the other fields take 26,
// which leaves 8,317,839 for the name.
std::size_t hugeSplitNameSize() {
  // The header, the type and the protocol byte; the name's zero byte; three
  // one-letter texts; the two-byte ID and seven one-byte fields; the version text.
  return kHugeSplitFragments * kHugeSplitPayload - (4 + 1 + 1) - 1 - 3 * 2 - (2 + 7) - 4;
}

HostileServer::Script hugeSplitName() {
  HostileServer::Script script;
  // Built once, when the set is asked for.
  script.udp = [](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    if (kind == RequestKind::MinecraftHandshake) return {{0ms, kMinecraftRefusal}};
    if (kind == RequestKind::SourcePlayers) return {{0ms, kSourcePlayers}};
    if (kind != RequestKind::SourceInfo) return {};
    if (!challenged(request)) return {{0ms, kSourceChallenge}};
    Bytes reply = hex("FF FF FF FF 49 11");
    // The added bytes are all 0xFF, so the name holds no zero byte before the one that starts the
    // tail.
    reply.resize(reply.size() + hugeSplitNameSize(), 0xFF);
    const Bytes tail = concat({Bytes{0}, texts({"m", "f", "g"}), hex("F0 00 01 02 00 64 6C 00 01"), texts({"1.0"})});
    reply.insert(reply.end(), tail.begin(), tail.end());
    return splitSet(reply, kHugeSplitPayload);
  };
  return script;
}

HostileServer::Script lossySource() {
  HostileServer::Script script;
  struct Seen {
    std::atomic<bool> info{false}, players{false};
  };
  // std::function needs a callable it can copy, and atomics cannot be copied, so the flags sit
  // behind a shared pointer that all copies use.
  script.udp = [seen = std::make_shared<Seen>()](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    if (kind != RequestKind::SourceInfo && kind != RequestKind::SourcePlayers) return {};
    auto& first = kind == RequestKind::SourceInfo ? seen->info : seen->players;
    // exchange returns the old value: false for the first request of a kind, which is dropped, and
    // true from then on. The two kinds are counted apart.
    if (!first.exchange(true)) return {};
    if (!challenged(request)) return {{0ms, kSourceChallenge}};
    return {{0ms, kind == RequestKind::SourceInfo ? kSourceInfo : kSourcePlayers}};
  };
  return script;
}

HostileServer::Script statusOnly(std::string_view text) {
  HostileServer::Script script;
  script.udp = [](RequestKind kind, const Bytes&) -> std::vector<Datagram> {
    if (kind == RequestKind::MinecraftHandshake) return {{0ms, kMinecraftRefusal}};
    if (kind == RequestKind::SourceInfo) return {{0ms, kSourceRefusal}};
    return {};
  };
  // The body is a packet id of 0, the text's length and the text, and the line after puts the
  // body's own length in front. A five-byte text makes a body of 7 bytes, sent as 07 00 05 and
  // then the text.
  const Bytes body = concat({varint(0), varint(text.size()), bytes(text)});
  script.tcp = concat({varint(body.size()), body});
  return script;
}

HostileServer::Script challengeToken(std::string token) {
  HostileServer::Script script;
  script.udp = [token](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    if (kind != RequestKind::MinecraftHandshake) return {};
    // The token goes out byte for byte, with no check that it is a number, followed by its closing
    // zero byte.
    Bytes body = bytes(token);
    body.push_back(0);
    return {{0ms, minecraftReply(request, 0x09, body)}};
  };
  return script;
}

}  // namespace statprobe::testing
