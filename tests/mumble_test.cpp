// SPDX-License-Identifier: MIT
#include "internal/protocols/mumble.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "support/hex.h"
#include "support/paired_peer.h"
#include "support/protocol_run.h"
#include "support/scripted_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Checks the Mumble ping at three levels: the parser on fixed bytes, the layout of the ping, and
// whole exchanges with a scripted peer. A result or a failure is flattened to one string, the
// answer's JSON or "error: " and the message, so tests compare both alike. The identifier in bytes
// 4 to 11 ties ping and reply together: a scripted reply has to copy it from the ping just
// received to be accepted.
constexpr auto kUdp = Transport::Udp;

// murmurd 1.3.4 (users=42) answering the identifier 11 22 33 44 55 66 77 88,
// as copied from the real server.
const Bytes kMurmurReply = hex("00 01 03 04 11 22 33 44 55 66 77 88 00 00 00 00 00 00 00 2a 00 01 19 40");
constexpr uint64_t kMurmurIdentifier = 0x1122334455667788u;

std::string parsed(const Bytes& reply, uint64_t identifier) {
  auto raw = parseMumblePong(reply, identifier);
  if (!raw.ok()) return "error: " + raw.error().text();
  return encodeJson({"", mumbleAnswer(std::move(raw).value())}).value();
}

// A reply to the ping it answers: the ping's own identifier in place.
std::function<Bytes(const Bytes&)> answering(Bytes reply) {
  // The closure is mutable since it patches its own copy of the reply. Below 12 bytes there is no
  // room for a whole identifier, so the reply then goes out unchanged instead of being written
  // past its end.
  return [reply](const Bytes& ping) mutable {
    if (ping.size() >= 12 && reply.size() >= 12) std::copy(ping.begin() + 4, ping.begin() + 12, reply.begin() + 4);
    return reply;
  };
}

std::string run(std::vector<Step> script) {
  PairedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<Mumble>(), peer, 300ms));
}

TEST(MumblePing, TheRealMurmurReplyReadsWhole) {
  // Bytes 00 01 are the major 1, 03 the minor and 04 the patch; 00 00 00 2a is 42, and 00 01 19 40
  // is 65536 + 6464 = 72000.
  EXPECT_EQ(parsed(kMurmurReply, kMurmurIdentifier),
            R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":42,"Names":null},"Raw":{"Version":"1.3.4",)"
            R"("Major":1,"Minor":3,"Patch":4,"Users":0,"MaxUsers":42,"Bandwidth":72000}})");
  // Every field big-endian and unsigned, the major of 16 bits.
  EXPECT_EQ(parsed(hex("01 02 FF FE 11 22 33 44 55 66 77 88 FF FF FF FF 80 00 00 00 00 00 00 01"), kMurmurIdentifier),
            R"({"Protocol":"","Name":"","Players":{"Current":4294967295,"Max":2147483648,"Names":null},)"
            R"("Raw":{"Version":"258.255.254","Major":258,"Minor":255,"Patch":254,"Users":4294967295,)"
            R"("MaxUsers":2147483648,"Bandwidth":1}})");
}

TEST(MumblePing, TwelveBytesAndTheDeclaredTagIsTheIdentifierOfPingAndReply) {
  const Bytes ping = mumblePing(kMurmurIdentifier).GetBuffer();
  EXPECT_TRUE(sameBytes(hex("00 00 00 00 11 22 33 44 55 66 77 88"), ping));
  constexpr ReplyTag kTag = Mumble::kTag;
  // Cuts both identifiers out by the declared offsets, so a wrong InRequest, InReply or Width
  // shows up as unequal bytes.
  const Bytes identifier(ping.begin() + kTag.InRequest, ping.begin() + kTag.InRequest + kTag.Width);
  EXPECT_TRUE(sameBytes(identifier, Bytes(kMurmurReply.begin() + kTag.InReply,
                                          kMurmurReply.begin() + kTag.InReply + kTag.Width)));
}

TEST(MumblePing, OnlyTwentyFourBytesWithItsOwnIdentifierAreTheReply) {
  // From size 12 on the cut reply still holds the right identifier, so its length alone refuses
  // it.
  for (std::size_t size = 0; size < kMurmurReply.size(); ++size) {
    EXPECT_EQ(parsed(Bytes(kMurmurReply.begin(), kMurmurReply.begin() + static_cast<long>(size)), kMurmurIdentifier),
              "error: received something else than a Mumble ping reply (" + std::to_string(size) + " bytes)");
  }
  EXPECT_EQ(parsed(concat({kMurmurReply, hex("00")}), kMurmurIdentifier),
            "error: received something else than a Mumble ping reply (25 bytes)");
  EXPECT_EQ(parsed(kMurmurReply, kMurmurIdentifier + 1), "error: received ping reply for another identifier");
  // Shifted by a byte, the identifier equals bytes 5 to 12 of the reply, 22 33 44 55 66 77 88 00,
  // so a comparison that starts one byte late would pass here.
  EXPECT_EQ(parsed(kMurmurReply, kMurmurIdentifier << 8), "error: received ping reply for another identifier");
}

TEST(MumbleExchange, OnePingOfItsOwnAndTheReplyThatEchoesIt) {
  PairedPeer peer(kUdp, {receive(), respond(answering(kMurmurReply))});
  EXPECT_EQ(reported(execute(registered<Mumble>(), peer, 300ms)),
            R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":42,"Names":null},"Raw":{"Version":"1.3.4",)"
            R"("Major":1,"Minor":3,"Patch":4,"Users":0,"MaxUsers":42,"Bandwidth":72000}})");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 12u);
  // The other eight bytes are the exchange's own identifier, which the test can't know beforehand;
  // the accepted answer shows that they were echoed.
  EXPECT_TRUE(sameBytes(hex("00 00 00 00"), Bytes(sent[0].begin(), sent[0].begin() + 4)));
}

TEST(MumbleExchange, AReplyToAnotherPingFailsTheAttemptAndSilenceTimesOut) {
  EXPECT_EQ(run({receive(), send(kMurmurReply)}), "error: received ping reply for another identifier");
  EXPECT_EQ(run({receive()}), withPort("error: read udp 127.0.0.1:PORT: i/o timeout", PairedPeer::kPort));
}

// Hostile servers on a real loopback port: every exchange ends, with an
// answer or an error.
std::string overLoopback(std::vector<Step> script) {
  ScriptedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<Mumble>(), peer.port(), 250ms));
}

TEST(MumbleHostile, GarbageEmptyDatagramsAndFloods) {
  EXPECT_EQ(overLoopback({receive(), send({})}), "error: received something else than a Mumble ping reply (0 bytes)");
  // Junk of every size up to 40 bytes, its identifier echoed where it has
  // room for one: only 24 bytes make a reply, whatever they say.
  uint32_t seed = 1;
  for (std::size_t size = 1; size <= 40; ++size) {
    Bytes junk(size);
    // A linear congruential step: unsigned arithmetic wraps modulo 2^32, and the byte comes from
    // bits 16 to 23. The start is fixed, so a failing size fails again on the next run.
    for (auto& byte : junk) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    const Step reply = size >= 12 ? respond(answering(junk)) : send(junk);
    // rfind from position 0 matches just at the start, so 0 means that the outcome begins with the
    // given text.
    EXPECT_EQ(overLoopback({receive(), reply}).rfind(size == 24 ? "{" : "error: ", 0), 0u) << size;
  }
  // The first datagram decides, however many follow.
  std::vector<Step> flood{receive(), send(hex("FF"))};
  // These would be accepted if read, so an answer here would mean that the exchange skipped the
  // first datagram.
  for (int i = 0; i < 2000; ++i) flood.push_back(respond(answering(kMurmurReply)));
  EXPECT_EQ(overLoopback(flood), "error: received something else than a Mumble ping reply (1 bytes)");
}

}  // namespace
}  // namespace statprobe::internal
