// Hostile and broken servers: garbage, every truncation, empty datagrams,
// floods, absurd nesting and sizes. Every exchange ends, with an answer or
// an error, well within what its time limits allow.
#include <gtest/gtest.h>

#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "support/hex.h"
#include "support/protocol_run.h"
#include "support/scripted_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

constexpr auto kTcp = ScriptedPeer::Transport::Tcp;
constexpr auto kUdp = ScriptedPeer::Transport::Udp;
constexpr auto kLimit = 250ms;
// Far beyond any exchange's own bound here: only a hang gets near it.
constexpr auto kHang = 5s;

Bytes prefix(const Bytes& data, std::size_t size) { return Bytes(data.begin(), data.begin() + static_cast<long>(size)); }

Bytes garbage(std::size_t size, uint32_t seed) {
  Bytes out(size);
  for (auto& byte : out) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    byte = static_cast<uint8_t>(seed);
  }
  return out;
}

// Runs the exchange and checks that it ended in time; returns the outcome.
std::string bounded(const Protocol& protocol, std::vector<Step> script) {
  const auto transport = protocol.Facts.Network == "tcp" ? kTcp : kUdp;
  ScriptedPeer peer(transport, std::move(script));
  const auto start = Clock::now();
  const std::string outcome = reported(execute(protocol, peer.port(), kLimit));
  EXPECT_LT(Clock::now() - start, kHang) << outcome;
  return outcome;
}

std::function<Bytes(const Bytes&)> withSession(Bytes reply) {
  return [reply](const Bytes& request) mutable {
    if (reply.size() >= 5 && request.size() >= 7) std::copy(request.begin() + 3, request.begin() + 7, reply.begin() + 1);
    return reply;
  };
}

const Bytes kStatus = statusFrame(
    R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":1,"sample":[{"name":"a","id":"b"}]}})");
const Bytes kHandshake = concat({hex("09 00 00 00 00"), texts({"9513307"})});
const Bytes kStat = concat({hex("00 00 00 00 00"), texts({"splitnum", "\x80", "hostname", "A", "numplayers", "1", ""}),
                            hex("01"), texts({"player_", "", "a", ""})});
const Bytes kInfo = concat({hex("FF FF FF FF 49 11"), texts({"n", "m", "f", "g"}), hex("F0 00 01 02 00 64 6C 00 01"),
                            texts({"1.0"}), hex("B1 87 69 FF FF FF FF FF FF FF FF"), texts({"k"}),
                            hex("F0 00 00 00 00 00 00 00")});
const Bytes kPlayers = concat({hex("FF FF FF FF 44 01 00"), texts({"a"}), hex("01 00 00 00 00 00 80 3F")});

TEST(HostileServers, TheIntactRepliesAnswer) {
  EXPECT_EQ(bounded(MinecraftTCP{}, {receive(18), send(kStatus)}).rfind("{", 0), 0u);
  EXPECT_EQ(bounded(MinecraftUDP{}, {receive(), respond(withSession(kHandshake)), receive(), respond(withSession(kStat))})
                .rfind("{", 0),
            0u);
  EXPECT_EQ(bounded(SourceQuery{}, {receive(), send(kInfo), receive(), send(kPlayers)}).rfind("{", 0), 0u);
}

TEST(HostileServers, EveryTruncationOfEveryReply) {
  for (std::size_t size = 0; size < kStatus.size(); ++size) {
    bounded(MinecraftTCP{}, {receive(18), send(prefix(kStatus, size)), closeConnection()});
  }
  // A cut handshake or stat reply always fails: the last text lacks its end.
  for (std::size_t size = 0; size < kHandshake.size(); ++size) {
    EXPECT_EQ(bounded(MinecraftUDP{}, {receive(), respond(withSession(prefix(kHandshake, size)))}).rfind("error: ", 0), 0u);
  }
  for (std::size_t size = 0; size < kStat.size(); ++size) {
    EXPECT_EQ(bounded(MinecraftUDP{}, {receive(), respond(withSession(kHandshake)), receive(),
                                       respond(withSession(prefix(kStat, size)))})
                  .rfind("error: ", 0),
              0u)
        << size;
  }
  // An information reply cut right after its version is complete without extra data.
  for (std::size_t size = 0; size < kInfo.size(); ++size) bounded(SourceQuery{}, {receive(), send(prefix(kInfo, size))});
  for (std::size_t size = 0; size < kPlayers.size(); ++size) {
    // The player list is a best effort: a cut reply still answers.
    EXPECT_EQ(bounded(SourceQuery{}, {receive(), send(kInfo), receive(), send(prefix(kPlayers, size))}).rfind("{", 0), 0u);
  }
}

TEST(HostileServers, GarbageRepliesAndEmptyDatagrams) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const Bytes junk = garbage(seed * 37, seed);
    bounded(MinecraftTCP{}, {receive(18), send(junk), closeConnection()});
    bounded(MinecraftUDP{}, {receive(), send(junk)});
    bounded(MinecraftUDP{}, {receive(), respond(withSession(kHandshake)), receive(), respond(withSession(junk))});
    bounded(SourceQuery{}, {receive(), send(junk)});
    bounded(SourceQuery{}, {receive(), send(concat({hex("FE FF FF FF"), junk})), send(junk), send(junk)});
  }
  EXPECT_EQ(bounded(MinecraftUDP{}, {receive(), send({})}),
            "error: sent a handshake, but didn't receive handshake response back");
  EXPECT_EQ(bounded(SourceQuery{}, {receive(), send({})}), "error: unable to handle unknown packet type 0");
}

TEST(HostileServers, FloodsOfDatagrams) {
  std::vector<Step> flood{receive()};
  for (int i = 0; i < 2000; ++i) flood.push_back(send(garbage(64, static_cast<uint32_t>(i + 1))));
  bounded(MinecraftUDP{}, flood);
  bounded(SourceQuery{}, flood);

  std::vector<Step> fragments{receive()};
  for (int i = 0; i < 2000; ++i) fragments.push_back(send(concat({hex("FE FF FF FF 07 00 00 00 00"), Bytes{static_cast<uint8_t>(i)}, hex("01 00 00")})));
  EXPECT_EQ(bounded(SourceQuery{}, fragments), "error: split packet response was malformed");
}

TEST(HostileServers, SplitFragmentsTricklingForever) {
  std::vector<Step> trickle{receive()};
  for (int i = 0; i < 300; ++i) {
    trickle.push_back(send(concat({hex("FE FF FF FF 07 00 00 00 00"), Bytes{static_cast<uint8_t>(i)}, hex("01 00 00")})));
  }
  EXPECT_EQ(bounded(SourceQuery{}, trickle), "error: split packet response was malformed");
}

TEST(HostileServers, AbsurdStatusTexts) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(bounded(MinecraftTCP{}, {receive(18), send(statusFrame(deep))}).rfind("error: invalid status JSON", 0), 0u);
  // Beyond the largest packet the protocol can frame: not waited for.
  const std::string huge = "{\"favicon\":\"" + std::string(3'000'000, 'f') + "\"}";
  EXPECT_EQ(bounded(MinecraftTCP{}, {receive(18), send(statusFrame(huge))}).rfind("error: invalid status JSON", 0), 0u);
  // Just within it: read whole.
  const std::string large = "{\"favicon\":\"" + std::string(2'000'000, 'f') + "\"}";
  EXPECT_EQ(bounded(MinecraftTCP{}, {receive(18), send(statusFrame(large))}).rfind("{", 0), 0u);
}

}  // namespace
}  // namespace statprobe::internal
