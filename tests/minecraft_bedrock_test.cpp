// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_bedrock.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "statprobe/statprobe.h"
#include "support/hex.h"
#include "support/paired_peer.h"
#include "support/protocol_run.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Checks the Bedrock ping against a scripted UDP peer, and the pong parser on its own with
// hand-built datagrams. The pong helper lays out a reply, answering makes it echo the time of the
// ping just received, and execute drives the registered protocol, whose result is reported as JSON
// or an error text. The parser tests need no peer and pass the expected time themselves, since a
// pong counts only if it repeats the time of its ping.
constexpr auto kUdp = Transport::Udp;
const Bytes kMagic = hex("00 FF FF 00 FE FE FE FE FD FD FD FD 12 34 56 78");
// Read as one big-endian number, these bytes are the GUID 72623859790382856 of the first test.
const Bytes kGuid = hex("01 02 03 04 05 06 07 08");

// Writes the low width bytes of value, highest first: big(7, 8) is seven zero bytes and then 07.
// Higher bits are dropped, so a pong text has to stay within 65535 bytes to fit its two-byte
// length.
Bytes big(uint64_t value, int width) {
  Bytes out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// Type at 0, time at 1, GUID at 9, magic at 17, text length at 33 and the text from 35 on.
Bytes pong(const Bytes& time, std::string_view text, const Bytes& magic = kMagic) {
  return concat({hex("1C"), time, kGuid, magic, big(text.size(), 2), bytes(text)});
}

// A pong to the ping it answers: the ping's own time.
std::function<Bytes(const Bytes&)> answering(std::string_view text) {
  return [text = std::string(text)](const Bytes& ping) {
    // The time is bytes 1 to 8 of the ping; a ping too short to hold it gets eight zeros instead
    // of a read past its end.
    return pong(ping.size() >= 9 ? Bytes(ping.begin() + 1, ping.begin() + 9) : Bytes(8, 0), text);
  };
}

std::string run(std::vector<Step> script) {
  PairedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<MinecraftBedrock>(), peer, 300ms));
}

TEST(MinecraftBedrockPing, ThirtyThreeBytesAndThePongAnswersWithEveryField) {
  // The literal is split after \xA7 because a hex escape takes in the hex digits that follow it,
  // here a and D.
  PairedPeer peer(kUdp, {receive(), respond(answering("MCPE;\xC2\xA7" "aDedicated \xC2\xA7lServer;766;1.21.50;3;20;"
                                                       "13253860892328930865;Bedrock level;Survival;1;19132;19133;"))});
  // Name is the MOTD without its section-sign codes, and the last semicolon adds no field, so
  // Extra stays null.
  EXPECT_EQ(reported(execute(registered<MinecraftBedrock>(), peer, 300ms)),
            R"({"Protocol":"","Name":"Dedicated Server","Players":{"Current":3,"Max":20,"Names":null},"Raw":)"
            R"({"Edition":"MCPE","MOTD":"§aDedicated §lServer","Protocol":766,"Version":"1.21.50","NumPlayers":3,)"
            R"("MaxPlayers":20,"ServerID":"13253860892328930865","LevelName":"Bedrock level","GameMode":"Survival",)"
            R"("GameModeID":1,"PortV4":19132,"PortV6":19133,"Extra":null,"GUID":72623859790382856}})");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  // 1 type byte, 8 of time, 16 of magic and 8 of GUID.
  ASSERT_EQ(sent[0].size(), 33u);
  EXPECT_EQ(sent[0][0], 0x01);
  EXPECT_TRUE(sameBytes(kMagic, Bytes(sent[0].begin() + 9, sent[0].begin() + 25)));
  // The test does not know the time and GUID of the ping sent above, so the full layout is checked
  // with given ones.
  EXPECT_TRUE(sameBytes(bedrockPing(0x1122334455667788u, 0x0A0B0C0D0E0F1011u).GetBuffer(),
                        concat({hex("01 11 22 33 44 55 66 77 88"), kMagic, hex("0A 0B 0C 0D 0E 0F 10 11")})));
}

struct AdvertisementCase {
  const char* title;
  std::string_view text;
  std::string raw;  // from Edition to Extra
};
void PrintTo(const AdvertisementCase& c, std::ostream* os) { *os << c.title; }

class MinecraftBedrockAdvertisement : public ::testing::TestWithParam<AdvertisementCase> {};

TEST_P(MinecraftBedrockAdvertisement, Fields) {
  Packet reply(pong(big(7, 8), GetParam().text));
  auto raw = parseBedrockPong(reply, 7);
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  const std::string text = encodeJson({"", bedrockAnswer(std::move(raw).value())}).value();
  const auto at = text.find(R"("Raw":{)");
  ASSERT_NE(at, std::string::npos);
  // The 7 is the length of "Raw":{ and the slice stops before the GUID, which comes from kGuid in
  // each case.
  EXPECT_EQ(text.substr(at + 7, text.rfind(R"(,"GUID")") - at - 7), GetParam().raw);
}

// Fields go by position: twelve have a place of their own, and the thirteenth, 0, lands in Extra.
// Those missing at the end stay empty or zero. Text that is no whole number, such as x or 1.5,
// gives 0; a count too large stops at 9223372036854775807, and ports are held to 0 to 65535, so
// 70000 gives 65535 and -1 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinecraftBedrockAdvertisement,
    ::testing::Values(
        AdvertisementCase{"thirteen_fields_of_a_real_peer",
                          "MCPE;A Bedrock peer;2169;1.26.45;0;12;4871;peer level;Creative;1;40000;40001;0;",
                          R"("Edition":"MCPE","MOTD":"A Bedrock peer","Protocol":2169,"Version":"1.26.45",)"
                          R"("NumPlayers":0,"MaxPlayers":12,"ServerID":"4871","LevelName":"peer level",)"
                          R"("GameMode":"Creative","GameModeID":1,"PortV4":40000,"PortV6":40001,"Extra":["0"])"},
        AdvertisementCase{"education_edition_stopping_after_the_counts", "MCEE;Class;390;1.14.70;5;40",
                          R"("Edition":"MCEE","MOTD":"Class","Protocol":390,"Version":"1.14.70","NumPlayers":5,)"
                          R"("MaxPlayers":40,"ServerID":"","LevelName":"","GameMode":"","GameModeID":0,"PortV4":0,)"
                          R"("PortV6":0,"Extra":null)"},
        AdvertisementCase{"numbers_that_are_none_or_too_large", "MCPE;m;x;v;-3;99999999999999999999;id;l;g;1.5;70000;-1;a;;b",
                          R"("Edition":"MCPE","MOTD":"m","Protocol":0,"Version":"v","NumPlayers":-3,)"
                          R"("MaxPlayers":9223372036854775807,"ServerID":"id","LevelName":"l","GameMode":"g",)"
                          R"("GameModeID":0,"PortV4":65535,"PortV6":0,"Extra":["a","","b"])"},
        AdvertisementCase{"empty", "",
                          R"("Edition":"","MOTD":"","Protocol":0,"Version":"","NumPlayers":0,"MaxPlayers":0,)"
                          R"("ServerID":"","LevelName":"","GameMode":"","GameModeID":0,"PortV4":0,"PortV6":0,"Extra":null)"},
        AdvertisementCase{"only_one_semicolon_ends_it", "MCPE;m;;",
                          R"("Edition":"MCPE","MOTD":"m","Protocol":0,"Version":"","NumPlayers":0,"MaxPlayers":0,)"
                          R"("ServerID":"","LevelName":"","GameMode":"","GameModeID":0,"PortV4":0,"PortV6":0,"Extra":null)"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(MinecraftBedrockPong, EveryWayItIsNotTheOne) {
  const Bytes time = big(7, 8);
  const auto parsed = [](Bytes datagram) {
    Packet reply(std::move(datagram));
    auto raw = parseBedrockPong(reply, 7);
    return raw.ok() ? "MOTD " + raw.value().MOTD : "error: " + raw.error().text();
  };
  EXPECT_EQ(parsed(pong(time, "MCPE;ok")), "MOTD ok");
  // The length field, 7 here, ends the text, so what follows it stays out of the MOTD.
  EXPECT_EQ(parsed(concat({pong(time, "MCPE;ok"), bytes("trailing")})), "MOTD ok");
  EXPECT_EQ(parsed(pong(big(8, 8), "MCPE;ok")), "error: received pong for wrong ping time");
  Bytes otherMagic = kMagic;
  otherMagic[15] ^= 1;
  EXPECT_EQ(parsed(pong(time, "MCPE;ok", otherMagic)), "error: received pong without the offline magic");
  EXPECT_EQ(parsed({}), "error: sent an unconnected ping, but didn't receive an unconnected pong back");
  Bytes otherType = pong(time, "MCPE;ok");
  otherType[0] = 0x1D;
  EXPECT_EQ(parsed(otherType), "error: sent an unconnected ping, but didn't receive an unconnected pong back");
  const Bytes whole = pong(time, "MCPE;ok");
  // The whole pong is 35 + 7 = 42 bytes, so sizes 1 to 41 are tried; size 0 has the other message,
  // checked above.
  for (std::size_t size = 1; size < whole.size(); ++size) {
    EXPECT_EQ(parsed(Bytes(whole.begin(), whole.begin() + static_cast<long>(size))), "error: received packet is invalid")
        << size;
  }
}

TEST(MinecraftBedrockPing, TheDeclaredTagIsThePingTimeOfPingAndPong) {
  // What a shared socket routes by: the time, where kTag says in the ping
  // and where parseBedrockPong reads it in the pong.
  constexpr ReplyTag kTag = MinecraftBedrock::kTag;
  const Bytes time = big(0x1122334455667788u, 8);
  const Bytes ping = bedrockPing(0x1122334455667788u, 1).GetBuffer();
  EXPECT_TRUE(sameBytes(time, Bytes(ping.begin() + kTag.InRequest, ping.begin() + kTag.InRequest + kTag.Width)));
  Bytes reply = pong(time, "MCPE;ok");
  EXPECT_TRUE(sameBytes(time, Bytes(reply.begin() + kTag.InReply, reply.begin() + kTag.InReply + kTag.Width)));
  // One flipped bit at the tag's offset must trip the time check, which ties kTag to the bytes the
  // parser reads.
  reply[kTag.InReply] ^= 1;
  Packet other(reply);
  EXPECT_EQ(parseBedrockPong(other, 0x1122334455667788u).error().text(), "received pong for wrong ping time");
}

TEST(MinecraftBedrockPing, ThePongOfAnotherPingFailsTheAttempt) {
  // The time 1 is not the ping's, and the attempt ends with that error instead of waiting out the
  // 300ms for another pong.
  EXPECT_EQ(run({receive(), send(pong(big(1, 8), "MCPE;x"))}), "error: received pong for wrong ping time");
  uint16_t port = PairedPeer::kPort;
  EXPECT_EQ(run({receive()}), withPort("error: read udp 127.0.0.1:PORT: i/o timeout", port));
}

}  // namespace
}  // namespace statprobe::internal
