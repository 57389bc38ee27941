// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_tcp.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "support/hex.h"
#include "support/protocol_run.h"
#include "support/paired_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Checks the Minecraft TCP status exchange in two layers: the bytes that buildMCPacket makes, and
// whole exchanges with a scripted peer. The peer waits for the handshake and the status request
// together, then plays the reply steps of a case. Favicon texts of chosen length give frames of
// chosen size, to probe how the reader finds the end of a frame. Results are compared as full JSON
// or as an error text, with PORT replaced by the peer's port.
constexpr auto kTcp = Transport::Tcp;

Bytes handshake(const std::string& ip, uint16_t port) {
  // An item's type picks its encoding: Bytes go in as they are, a string gets a varint length,
  // uint16_t is two bytes, high one first, and int64_t is a varint.
  const MCPacketItem items[] = {Bytes{0, 0}, ip, port, int64_t{1}};
  return buildMCPacket(items).GetBuffer();
}

// Sample is null when the status has none; an empty list in the status comes out as [] instead.
constexpr const char* kEmptyRecord =
    R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":""})";

TEST(MinecraftTCPPackets, HandshakeAndStatusRequestBytes) {
  // 0F is the body length: 2 + 1 + 9 + 2 + 1 = 15.
  EXPECT_TRUE(sameBytes(hex("0F 00 00 09 31 32 37 2E 30 2E 30 2E 31 63 DD 01"), handshake("127.0.0.1", 25565)));
  EXPECT_TRUE(sameBytes(hex("0F 00 00 09 31 32 37 2E 30 2E 30 2E 31 9C 40 01"), handshake("127.0.0.1", 40000)));
  const MCPacketItem statusRequest[] = {int64_t{0}};
  EXPECT_TRUE(sameBytes(hex("01 00"), buildMCPacket(statusRequest).GetBuffer()));

  // 128 address bytes: a two-byte length for them, and for the body of 135 bytes.
  const std::string longName(128, 'a');
  const Bytes longHandshake = handshake(longName, 25565);
  // 135 is 2 + 2 + 128 + 2 + 1. As a varint it is 87 01, low seven bits first, with the top bit
  // set while more follows; 128 is 80 01.
  EXPECT_TRUE(sameBytes(hex("87 01 00 00 80 01"), Bytes(longHandshake.begin(), longHandshake.begin() + 6)));
  EXPECT_EQ(longHandshake.size(), 2u + 135u);
}

TEST(MinecraftTCPPackets, UnhandledItemsAreLeftOutWithANotice) {
  const MCPacketItem items[] = {Bytes{7}, UnhandledItem{"float64"}, std::monostate{}, uint16_t{1}};
  ::testing::internal::CaptureStdout();
  const Bytes built = buildMCPacket(items).GetBuffer();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "statprobe: unhandled type float64 for Minecraft TCP packet, ignoring...\n"
            "statprobe: unhandled type <empty> for Minecraft TCP packet, ignoring...\n");
  // The length 3 covers the bytes that were kept, 07 and 00 01; items left out do not count.
  EXPECT_TRUE(sameBytes(hex("03 07 00 01"), built));
}

TEST(MinecraftTCPExchange, SendsBothPacketsAndMapsTheStatus) {
  // The second player has no name and still takes a place in Names, as an empty string.
  const std::string text =
      R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":2,)"
      R"("sample":[{"name":"Alice","id":"a-1"},{"id":"b-2"}]},"description":{"text":"Hi"},"favicon":"data:x"})";
  // 16 bytes of handshake and 2 of status request; the reply waits for both.
  PairedPeer peer(kTcp, {receive(16 + 2), send(statusFrame(text))});
  const auto result = execute(registered<MinecraftTCP>(), peer);
  EXPECT_EQ(reported(result),
            R"({"Protocol":"","Name":"1.20.4","Players":{"Current":2,"Max":20,"Names":["Alice",""]},"Raw":)"
            R"({"Version":{"Name":"1.20.4","Protocol":765},"Players":{"Max":20,"Online":2,"Sample":)"
            R"([{"Name":"Alice","ID":"a-1"},{"Name":"","ID":"b-2"}]},"Description":{"Text":"Hi"},"Favicon":"data:x"}})");
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(sameBytes(concat({handshake("127.0.0.1", peer.port()), hex("01 00")}), received[0]));
}

struct ReplyCase {
  const char* title;
  std::vector<Step> replies;
  std::string expected;  // the report, or "error: " and the message
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.title; }

class MinecraftTCPReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(MinecraftTCPReplies, Answer) {
  std::vector<Step> script{receive(16 + 2)};
  script.insert(script.end(), GetParam().replies.begin(), GetParam().replies.end());
  PairedPeer peer(kTcp, script);
  const std::string expected = withPort(GetParam().expected, peer.port());
  EXPECT_EQ(reported(execute(registered<MinecraftTCP>(), peer, 1000ms)), expected);
}

const std::string kNullAnswer =
    std::string(R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":null},"Raw":)") + kEmptyRecord + "}";

// 12 characters stand before the run of f and 2 after it; faviconAnswer relies on these numbers to
// cut the run out again.
std::string favicon(std::size_t size) {
  std::string text = R"({"favicon":")";
  text.append(size, 'f');
  return text + "\"}";
}
// A status text whose frame is exactly the given size.
std::string textForFrame(std::size_t frameSize) {
  // A frame is longer than its text, so the search starts too high and comes down to the size that
  // fits. An empty result, for no fit, must not go into faviconAnswer, whose substr(12, ...)
  // throws on a shorter text.
  for (std::size_t size = frameSize; size > 0; --size) {
    const std::string text = favicon(size);
    if (statusFrame(text).size() == frameSize) return text;
  }
  return {};
}
// The report of one of the favicon texts above, written out.
std::string faviconAnswer(const std::string& text) {
  const std::string icon = text.substr(12, text.size() - 14);
  return R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":null},"Raw":)"
         R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},)"
         R"("Description":{"Text":""},"Favicon":")" + icon + "\"}}";
}
// The range is half open and unchecked: to must not exceed the size of data.
Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
  return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
}

const std::string kBig = favicon(20000);
// Has to stay below kBig, since such objects are initialised in the order they appear in the file.
const Bytes kBigFrame = statusFrame(kBig);
// The stream stays open after these frames, so a reader that took a full buffer to mean more data
// would run into the timeout instead of answering.
const std::string k2048 = textForFrame(2048);
const std::string k4096 = textForFrame(4096);

// 05 01 announces five bytes and brings one, yet the packet id is reported, not the short frame.
// 02 00 00 carries an empty text and is invalid. In cut_short the frame is whole and its JSON is
// not: the text has 11 characters, so the error names byte 11, its end. The trickling frame pauses
// for 1200ms in all against a limit of 1000. 80 80 80 01 announces 2097152 bytes, but the null
// that arrives is answered without waiting for the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinecraftTCPReplies,
    ::testing::Values(
        ReplyCase{"other_packet_id", {send(hex("01 01"))}, "error: received something else than a status response"},
        ReplyCase{"other_packet_id_wins_over_short",
                  {send(hex("05 01")), closeConnection()},
                  "error: received something else than a status response"},
        ReplyCase{"empty_reply", {closeConnection()}, "error: received packet is invalid"},
        ReplyCase{"three_varints_only", {send(hex("02 00 00"))}, "error: received packet is invalid"},
        ReplyCase{"null_status", {send(statusFrame("null"))}, kNullAnswer},
        ReplyCase{"empty_sample_gives_no_names",
                  {send(statusFrame(R"({"players":{"online":1,"sample":[]}})"))},
                  R"({"Protocol":"","Name":"","Players":{"Current":1,"Max":0,"Names":null},"Raw":)"
                  R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":1,"Sample":[]},)"
                  R"("Description":{"Text":""},"Favicon":""}})"},
        ReplyCase{"text_ends_at_zero_byte", {send(statusFrame(std::string("null\0garbage", 12)))}, kNullAnswer},
        ReplyCase{"bytes_after_the_frame_are_ignored", {send(concat({statusFrame("null"), bytes("]]]")}))}, kNullAnswer},
        ReplyCase{"not_json",
                  {send(statusFrame("hello"))},
                  "error: invalid status JSON at byte 0: syntax error"},
        ReplyCase{"cut_short", {send(statusFrame("{\"version\":")), closeConnection()},
                  "error: invalid status JSON at byte 11: incomplete JSON"},
        // A whole frame in three pieces, and frames that fill whole 2048-byte reads.
        ReplyCase{"frame_in_pieces",
                  {send(slice(kBigFrame, 0, 3)), pause(50ms), send(slice(kBigFrame, 3, 9000)), pause(50ms),
                   send(slice(kBigFrame, 9000, kBigFrame.size()))},
                  faviconAnswer(kBig)},
        ReplyCase{"frame_of_2048_bytes_on_open_stream", {send(statusFrame(k2048))}, faviconAnswer(k2048)},
        ReplyCase{"frame_of_4096_bytes_on_open_stream", {send(statusFrame(k4096))}, faviconAnswer(k4096)},
        ReplyCase{"frame_never_finished", {send(slice(kBigFrame, 0, 5000))}, "error: read tcp 127.0.0.1:PORT: i/o timeout"},
        // Each piece comes well within the time limit, the whole frame does not.
        ReplyCase{"trickling_frame",
                  {send(slice(kBigFrame, 0, 100)), pause(400ms), send(slice(kBigFrame, 100, 200)), pause(400ms),
                   send(slice(kBigFrame, 200, 300)), pause(400ms), send(slice(kBigFrame, 300, kBigFrame.size()))},
                  "error: read tcp 127.0.0.1:PORT: i/o timeout"},
        ReplyCase{"announced_frame_beyond_the_protocol",
                  {send(hex("80 80 80 01 00 04 6E 75 6C 6C"))},
                  kNullAnswer}),
    [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::internal
