// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_udp.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "support/hex.h"
#include "support/protocol_run.h"
#include "support/paired_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Drives the Minecraft UDP query protocol against a scripted peer on loopback and compares the
// complete reported answer or error text. A full exchange has four steps: the client sends a
// handshake, the peer returns a token, the client sends a stat request with that token, and the
// peer returns the stat. The session id changes from run to run, so scripted replies are built
// from the request just received. Other tests call the packet builders, the header check and the
// stat parser directly, without a peer.
constexpr auto kUdp = Transport::Udp;

// The id is bytes 3 to 6 of a request, after FE FD and the type byte. A request shorter than 7
// bytes gives an empty id instead of a read past its end.
Bytes sessionOf(const Bytes& request) {
  return request.size() >= 7 ? Bytes(request.begin() + 3, request.begin() + 7) : Bytes{};
}

// A reply of the given type carrying the request's own session id.
std::function<Bytes(const Bytes&)> reply(uint8_t type, Bytes body) {
  // Type and body are captured by value because the peer calls the function later, once the
  // request is there and reply() has long returned.
  return [type, body](const Bytes& request) { return concat({Bytes{type}, sessionOf(request), body}); };
}
std::function<Bytes(const Bytes&)> handshakeReply(std::string_view token) {
  // The token travels as decimal text with a closing zero byte, so "1" gives 09, the session id,
  // then 31 00.
  return reply(0x09, concat({bytes(token), Bytes{0}}));
}

Bytes fullStat(const Bytes& keyValues, const Bytes& players) {
  // The explicit lengths matter: the literals hold zero bytes, and a view built without a length
  // would stop after "splitnum". The zero after the key table is an empty key that ends it, and
  // the last one is an empty name that ends the players.
  return concat({bytes(std::string_view("splitnum\0\x80\0", 11)), keyValues, Bytes{0},
                 bytes(std::string_view("\x01player_\0\0", 10)), players, Bytes{0}});
}

// Keys and values alternate. The empty value of "plugins" in the middle checks that only an empty
// key ends the table, since "map" and the rest must still be read.
const Bytes kKeys = texts({"hostname", "A server", "gametype", "SMP", "game_id", "MINECRAFT", "version", "1.20",
                                 "plugins", "", "map", "world", "numplayers", "2", "maxplayers", "20", "hostport",
                                 "25565", "hostip", "127.0.0.1"});

// Runs one script from a fresh peer to the reported text. The port is handed out because the peer
// is gone on return, while timeout errors name it. A script whose peer stays silent costs the
// whole timeout.
std::string run(std::vector<Step> script, Duration timeout = 300ms, uint16_t* port = nullptr) {
  PairedPeer peer(kUdp, std::move(script));
  if (port != nullptr) *port = peer.port();
  return reported(execute(registered<MinecraftUDP>(), peer, timeout));
}

TEST(MinecraftUDPRequests, HandshakeThenFullStatWithTheSameSessionAndToken) {
  // The token text is read as a signed 32-bit number and sent back in big-endian order: 9513307 is
  // 0x0091295B, -2 becomes FF FF FF FE, and a leading plus is accepted.
  for (const auto& [token, tokenBytes] : {std::pair{"9513307", hex("00 91 29 5B")}, std::pair{"-2", hex("FF FF FF FE")},
                                          std::pair{"+0", hex("00 00 00 00")}}) {
    PairedPeer peer(kUdp, {receive(), respond(handshakeReply(token)), receive(),
                             respond(reply(0x00, fullStat(kKeys, texts({"Alice", "Bob"}))))});
    const std::string answer = reported(execute(registered<MinecraftUDP>(), peer));
    EXPECT_EQ(answer,
              R"({"Protocol":"","Name":"A server","Players":{"Current":2,"Max":20,"Names":["Alice","Bob"]},"Raw":)"
              R"({"Hostname":"A server","GameType":"SMP","GameID":"MINECRAFT","Version":"1.20","Plugins":"","Map":"world",)"
              R"("NumPlayers":2,"MaxPlayers":20,"HostPort":25565,"HostIP":"127.0.0.1","Players":["Alice","Bob"]}})");
    const auto sent = peer.received();
    ASSERT_EQ(sent.size(), 2u);
    const Bytes session = sessionOf(sent[0]);
    // The expected bytes are rebuilt around the id found in the first request, so this checks the
    // framing, and the comparison with the second request checks that the id was kept.
    EXPECT_TRUE(sameBytes(concat({hex("FE FD 09"), session}), sent[0]));
    for (const uint8_t byte : session) EXPECT_LE(byte, 0x0F);
    EXPECT_TRUE(sameBytes(concat({hex("FE FD 00"), session, tokenBytes, hex("00 00 00 00")}), sent[1]));
  }
}

TEST(MinecraftUDPRequests, SessionIdsAreMaskedAndVary) {
  int32_t first = generateSessionID();
  bool varied = false;
  for (int i = 0; i < 50; ++i) {
    const int32_t id = generateSessionID();
    EXPECT_EQ(id & ~0x0F0F0F0F, 0);
    // The mask leaves 16 free bits, so two ids may well be equal. One id out of fifty that differs
    // from the first is enough.
    varied = varied || id != first;
  }
  EXPECT_TRUE(varied);
}

TEST(MinecraftUDPRequests, TheDeclaredTagIsTheSessionIdOfEveryRequestAndReply) {
  // What a shared socket routes by: the session id, in both requests where
  // kTag says and in the reply where checkReplyHeader reads it.
  const int32_t session = 0x01020304;
  // Four different bytes, so a wrong offset or a swapped byte order cannot match by chance.
  const Bytes id = hex("01 02 03 04");
  const std::array<uint8_t, 4> token{};
  const auto tagIn = [](const Bytes& datagram, std::size_t at) {
    return Bytes(datagram.begin() + static_cast<long>(at), datagram.begin() + static_cast<long>(at + MinecraftUDP::kTag.Width));
  };
  EXPECT_TRUE(sameBytes(id, tagIn(queryHandshake(session).GetBuffer(), MinecraftUDP::kTag.InRequest)));
  EXPECT_TRUE(sameBytes(id, tagIn(queryFullStatRequest(session, token).GetBuffer(), MinecraftUDP::kTag.InRequest)));
  Bytes reply = concat({hex("09"), id});
  EXPECT_TRUE(sameBytes(id, tagIn(reply, MinecraftUDP::kTag.InReply)));
  Packet matching(reply);
  EXPECT_TRUE(checkReplyHeader(matching, 0x09, session, "other").ok());
  // Flips the lowest bit of the first id byte, 01 to 00. The type byte stays 09, so only the
  // session can make the check fail.
  reply[MinecraftUDP::kTag.InReply] ^= 1;
  Packet other(reply);
  EXPECT_FALSE(checkReplyHeader(other, 0x09, session, "other").ok());
}

struct FailureCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* title;
  std::vector<Step> script;
  // PORT stands for the peer's port, which withPort fills in once it is known.
  std::string expected;
};
// GoogleTest finds this by argument lookup and prints the title instead of the bytes of the
// struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.title; }

class MinecraftUDPFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MinecraftUDPFailures, Report) {
  uint16_t port = 0;
  // Must come before withPort, because run() is what sets the port.
  std::string answer = run(GetParam().script, 300ms, &port);
  const std::string expected = withPort(GetParam().expected, port);
  EXPECT_EQ(answer, expected);
}

// The cases follow the exchange, each stopping at the step that fails. Foreign sessions use 10 10
// 10 10, which the client can never choose, as its id bytes are at most 0F. 2147483648 is one
// above the largest signed 32-bit value. The cut stats end inside a value, after one byte of the
// player header, and inside the name "Bob", which lacks its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinecraftUDPFailures,
    ::testing::Values(
        FailureCase{"no_handshake_reply", {receive()}, "error: read udp 127.0.0.1:PORT: i/o timeout"},
        FailureCase{"empty_handshake_reply",
                    {receive(), send({})},
                    "error: sent a handshake, but didn't receive handshake response back"},
        FailureCase{"handshake_reply_of_another_type",
                    {receive(), respond(reply(0x00, bytes(std::string_view("1\0", 2))))},
                    "error: sent a handshake, but didn't receive handshake response back"},
        FailureCase{"handshake_for_another_session",
                    {receive(), send(concat({hex("09 10 10 10 10"), bytes(std::string_view("1\0", 2))}))},
                    "error: received handshake for wrong session id"},
        FailureCase{"token_not_a_number", {receive(), respond(handshakeReply("12x"))},
                    R"(error: parsing "12x": invalid syntax)"},
        FailureCase{"token_empty", {receive(), respond(reply(0x09, {}))}, R"(error: parsing "": invalid syntax)"},
        FailureCase{"token_out_of_range", {receive(), respond(handshakeReply("2147483648"))},
                    R"(error: parsing "2147483648": value out of range)"},
        FailureCase{"token_with_control_bytes_is_quoted", {receive(), respond(handshakeReply("\x1b[31m"))},
                    R"(error: parsing "\x1b[31m": invalid syntax)"},
        FailureCase{"no_stat_reply", {receive(), respond(handshakeReply("1")), receive()},
                    "error: read udp 127.0.0.1:PORT: i/o timeout"},
        FailureCase{"stat_reply_of_another_type",
                    {receive(), respond(handshakeReply("1")), receive(), respond(reply(0x09, fullStat(kKeys, {})))},
                    "error: sent a full stat request, but didn't receive stat response back"},
        FailureCase{"stat_for_another_session",
                    {receive(), respond(handshakeReply("1")), receive(), send(concat({hex("00 10 10 10 10"), fullStat(kKeys, {})}))},
                    "error: received handshake for wrong session id"},
        FailureCase{"stat_cut_inside_the_keys",
                    {receive(), respond(handshakeReply("1")), receive(),
                     respond(reply(0x00, bytes(std::string_view("splitnum\0\x80\0hostname\0abc", 23))))},
                    "error: received packet is invalid"},
        FailureCase{"stat_without_the_player_header",
                    {receive(), respond(handshakeReply("1")), receive(),
                     respond(reply(0x00, concat({bytes(std::string_view("splitnum\0\x80\0", 11)), kKeys, Bytes{0, 1}})))},
                    "error: received packet is invalid"},
        FailureCase{"stat_last_player_unterminated",
                    {receive(), respond(handshakeReply("1")), receive(),
                     respond(reply(0x00, concat({bytes(std::string_view("splitnum\0\x80\0", 11)), Bytes{0},
                                                 bytes(std::string_view("\x01player_\0\0Alice\0Bob", 19))})))},
                    "error: received packet is invalid"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(MinecraftUDPReplies, EmptyStatReplyFailsOnTheSessionUnlessItIsZero) {
  PairedPeer peer(kUdp, {receive(), respond(handshakeReply("1")), receive(), send({})});
  const std::string answer = reported(execute(registered<MinecraftUDP>(), peer));
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 2u);
  // An empty datagram passes the type check, since a stat reply has type 0, and then counts as
  // session 0. The mask allows a session id of zero, in which case the failure comes later, from
  // the stat body. The id really sent therefore decides which error is right.
  EXPECT_EQ(answer, sessionOf(sent[0]) == Bytes(4, 0) ? "error: received packet is invalid"
                                                      : "error: received handshake for wrong session id");
}

std::string rawOf(const Bytes& keyValues, const Bytes& players) {
  const std::string answer =
      run({receive(), respond(handshakeReply("1")), receive(), respond(reply(0x00, fullStat(keyValues, players)))});
  const auto at = answer.find("\"Raw\":");
  // Skips the 6 characters of the "Raw": key and drops the brace that closes the outer object,
  // which works because Raw is its last member. An answer without Raw is returned whole, so a
  // failed comparison shows the error.
  return at == std::string::npos ? answer : answer.substr(at + 6, answer.size() - at - 7);
}

TEST(MinecraftUDPReplies, KeyTableWithClampedNumbersDuplicatesAndExactKeys) {
  // Numbers are clamped to 0..65535, so 65536 becomes 65535 and -5 becomes 0. Keys match by exact
  // case, unknown ones are ignored, and the last duplicate wins.
  EXPECT_EQ(rawOf(texts({"numplayers", "+7", "maxplayers", "65536", "hostport", "-5", "HOSTNAME", "x", "motd", "y",
                         "hostname", "first", "hostname", "second"}),
                  {}),
            R"({"Hostname":"second","GameType":"","GameID":"","Version":"","Plugins":"","Map":"","NumPlayers":7,)"
            R"("MaxPlayers":65535,"HostPort":0,"HostIP":"","Players":null})");
  for (const auto& [value, stored] : {std::pair{"25565", "25565"}, std::pair{"+25565", "25565"},
                                      std::pair{"65535", "65535"}, std::pair{"99999999999999999999", "65535"},
                                      std::pair{"", "0"}, std::pair{"abc", "0"}, std::pair{" 1", "0"}}) {
    // The comma closes the number, so an expected 0 cannot match the start of a longer value.
    // Twenty nines still clamp to 65535, while text that is no number, even " 1", gives 0.
    EXPECT_NE(rawOf(texts({"hostport", value}), {}).find(std::string("\"HostPort\":") + stored + ","), std::string::npos) << value;
  }
}

TEST(MinecraftUDPReplies, PaddingsMustBeThereWhateverTheirBytesSay) {
  // The single command has always taken any bytes there, so it still does;
  // a reply that stops inside one is cut short.
  const auto parsed = [](const Bytes& stat) {
    // The parser gets the stat body alone, without the type and session bytes that
    // checkReplyHeader reads.
    Packet reply(stat);
    auto raw = parseFullStat(reply);
    if (!raw.ok()) return "error: " + raw.error().text();
    return raw.value().Hostname + " " + (raw.value().Players ? raw.value().Players->front() : "-");
  };
  const Bytes keys = concat({texts({"hostname", "A"}), Bytes{0}});
  EXPECT_EQ(parsed(fullStat(texts({"hostname", "A"}), texts({"a"}))), "A a");
  EXPECT_EQ(parsed(concat({Bytes(11, 'x'), keys, Bytes(10, 'y'), texts({"a"}), Bytes{0}})), "A a");
  // One byte short of the 11-byte padding; the next case is one short of the 10-byte one.
  EXPECT_EQ(parsed(Bytes(10, 'x')), "error: received packet is invalid");
  EXPECT_EQ(parsed(concat({Bytes(11, 'x'), keys, Bytes(9, 'y')})), "error: received packet is invalid");
}

TEST(MinecraftUDPReplies, EmptyPlayerSectionGivesNoList) {
  const std::string answer =
      run({receive(), respond(handshakeReply("1")), receive(), respond(reply(0x00, fullStat(kKeys, {})))});
  EXPECT_NE(answer.find(R"("Names":null)"), std::string::npos);
  // The closing brace ties this to Raw, where Players comes last; the outer Players is an object.
  EXPECT_NE(answer.find(R"("Players":null})"), std::string::npos);
}

TEST(MinecraftUDPReplies, ReplyBeyond2048BytesKeepsEveryPlayer) {
  Bytes players;
  for (int i = 0; i < 350; ++i) players = concat({players, texts({"player" + std::to_string(i)})});
  const Bytes stat = fullStat(kKeys, players);
  // The names alone take 3390 bytes: 10 of 8, 90 of 9 and 250 of 10, zero bytes included.
  ASSERT_GT(stat.size(), 3000u);
  const std::string answer = run({receive(), respond(handshakeReply("1")), receive(), respond(reply(0x00, stat))});
  EXPECT_NE(answer.find(R"("player0","player1",)"), std::string::npos);
  EXPECT_NE(answer.find(R"("player349"]})"), std::string::npos);
}

}  // namespace
}  // namespace statprobe::internal
