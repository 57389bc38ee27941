// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_legacy.h"

#include <gtest/gtest.h>

#include "internal/utf8.h"
#include "registry.h"
#include "statprobe/statprobe.h"
#include "support/hex.h"
#include "support/paired_peer.h"
#include "support/protocol_run.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Checks the legacy ping with a scripted TCP peer: the exact request bytes, then how a reply
// becomes a report or an error. Texts pass through utf16 and kick to become reply packets, and run
// puts the wait for the whole ping ahead of the replies of a case. The last suite tests the
// conversion from UTF-16 to UTF-8 by itself, without a peer.
constexpr auto kTcp = Transport::Tcp;

// UTF-16BE of an ASCII text, with \x01 standing for the section sign and
// \x02 for a zero unit.
Bytes utf16(std::string_view text) {
  Bytes out;
  for (const char c : text) {
    const char16_t unit = c == '\x01' ? u'\u00a7' : c == '\x02' ? u'\0' : static_cast<char16_t>(c);
    out.push_back(static_cast<uint8_t>(unit >> 8));
    out.push_back(static_cast<uint8_t>(unit));
  }
  return out;
}

// The two length bytes count UTF-16 units, not bytes: kNewForm has 31 units, so it is FF 00 1F and
// then 62 bytes. The count must fit 16 bits.
Bytes kick(const Bytes& units) {
  const std::size_t count = units.size() / 2;
  return concat({Bytes{0xFF, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}, units});
}

// Literals are split where a digit or a letter from a to f follows \x01 or \x02, since a hex
// escape takes in the hex digits after it and \x011 would be one escape.
const Bytes kNewForm = kick(utf16("\x01" "1\x02" "127\x02" "1.20.4\x02\x01" "aA \x01lserver\x02" "3\x02" "20"));

std::string run(std::vector<Step> replies, Duration timeout = 1000ms, uint16_t* port = nullptr) {
  std::vector<Step> script{receive(54)};
  script.insert(script.end(), replies.begin(), replies.end());
  PairedPeer peer(kTcp, std::move(script));
  // The peer is gone once run returns, so its port is handed out here for the expected error
  // texts.
  if (port != nullptr) *port = peer.port();
  return reported(execute(registered<MinecraftLegacy>(), peer, timeout));
}

TEST(MinecraftLegacyPing, TheOneSixPingAndTheNewFormOfTheKick) {
  PairedPeer peer(kTcp, {receive(54), send(kNewForm)});
  EXPECT_EQ(reported(execute(registered<MinecraftLegacy>(), peer)),
            R"({"Protocol":"","Name":"A server","Players":{"Current":3,"Max":20,"Names":null},"Raw":)"
            R"({"Protocol":127,"Version":"1.20.4","MOTD":"§aA §lserver","NumPlayers":3,"MaxPlayers":20}})");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  // 00 19 is 25, the bytes that follow it: 4A, a two-byte host length, 18 bytes of host and 4 of
  // port. With the 29 bytes up to there, that makes the 54 the peer waits for.
  EXPECT_TRUE(sameBytes(concat({hex("FE 01 FA 00 0B"), utf16("MC|PingHost"), hex("00 19 4A 00 09"), utf16("127.0.0.1"),
                                hex("00 00 9D D4")}),
                        sent[0]));
  // A host beyond the Basic Multilingual Plane takes two units a character.
  EXPECT_TRUE(sameBytes(concat({hex("FE 01 FA 00 0B"), utf16("MC|PingHost"), hex("00 0B 4A 00 02 D8 3D DE 00 00 00 63 DD")}),
                        legacyPing("\xF0\x9F\x98\x80", 25565)));
}

struct KickCase {
  const char* title;
  std::vector<Step> replies;
  std::string expected;  // the Raw object, or "error: " and the message
};
void PrintTo(const KickCase& c, std::ostream* os) { *os << c.title; }

class MinecraftLegacyKick : public ::testing::TestWithParam<KickCase> {};

TEST_P(MinecraftLegacyKick, Answer) {
  uint16_t port = 0;
  const std::string got = run(GetParam().replies, 1000ms, &port);
  const auto raw = got.find(R"("Raw":)");
  // Skips the 6 characters of "Raw": and drops the report's own closing brace, 7 in all. An error
  // has no Raw and is compared whole.
  EXPECT_EQ(raw == std::string::npos ? got : got.substr(raw + 6, got.size() - raw - 7),
            withPort(GetParam().expected, port));
}

// 30011 units, so 60025 bytes with the header, enough to be sent in pieces that arrive apart.
const Bytes kBigKick = kick(utf16("\x01" "1\x02" "1\x02v\x02" + std::string(30000, 'm') + "\x02" "1\x02" "2"));
Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
  return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
}

// The new form starts with a section sign, 1 and a zero unit. In the old form the last two fields
// between section signs must be numbers and the rest is the MOTD, which may hold such signs
// itself. A kick cut short is an invalid packet if the peer closes, but a timeout if the stream
// stays open. The trickling kick pauses for 3 * 400 = 1200ms against a limit of 1000, so a limit
// that began anew with each read would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinecraftLegacyKick,
    ::testing::Values(
        KickCase{"old_form", {send(kick(utf16("A beta \x01server\x01" "5\x01" "10")))},
                 R"({"Protocol":0,"Version":"","MOTD":"A beta §server","NumPlayers":5,"MaxPlayers":10})"},
        KickCase{"old_form_needs_numbers", {send(kick(utf16("\x01" "cRestarting\x01r")))},
                 "error: received a kick message that is no ping response"},
        KickCase{"plain_kick_message", {send(kick(utf16("Outdated client!")))},
                 "error: received a kick message that is no ping response"},
        KickCase{"new_form_cut_before_the_counts", {send(kick(utf16("\x01" "1\x02" "127\x02" "1.20.4\x02motd")))},
                 "error: received a kick message that is no ping response"},
        KickCase{"new_form_numbers_that_are_none", {send(kick(utf16("\x01" "1\x02x\x02v\x02m\x02-1\x02" "1e3\x02" "9")))},
                 R"({"Protocol":0,"Version":"v","MOTD":"m","NumPlayers":-1,"MaxPlayers":0})"},
        KickCase{"bytes_after_the_kick_are_ignored", {send(concat({kick(utf16("m\x01" "1\x01" "2")), hex("FF 00 09")}))},
                 R"({"Protocol":0,"Version":"","MOTD":"m","NumPlayers":1,"MaxPlayers":2})"},
        KickCase{"not_a_kick", {send(hex("02 00 01 00 41"))}, "error: received something else than a legacy ping response"},
        KickCase{"nothing", {closeConnection()}, "error: received packet is invalid"},
        KickCase{"cut_at_an_odd_byte", {send(slice(kNewForm, 0, 12)), closeConnection()},
                 "error: received packet is invalid"},
        KickCase{"cut_in_the_length", {send(hex("FF 00")), closeConnection()}, "error: received packet is invalid"},
        KickCase{"kick_in_pieces",
                 {send(slice(kBigKick, 0, 2)), pause(50ms), send(slice(kBigKick, 2, 30001)), pause(50ms),
                  send(slice(kBigKick, 30001, kBigKick.size()))},
                 R"({"Protocol":1,"Version":"v","MOTD":")" + std::string(30000, 'm') +
                     R"(","NumPlayers":1,"MaxPlayers":2})"},
        KickCase{"kick_never_finished", {send(slice(kNewForm, 0, 20))}, "error: read tcp 127.0.0.1:PORT: i/o timeout"},
        // Each piece comes well within the time limit, the whole kick does not.
        KickCase{"trickling_kick",
                 {send(slice(kBigKick, 0, 100)), pause(400ms), send(slice(kBigKick, 100, 200)), pause(400ms),
                  send(slice(kBigKick, 200, 300)), pause(400ms), send(slice(kBigKick, 300, kBigKick.size()))},
                 "error: read tcp 127.0.0.1:PORT: i/o timeout"}),
    [](const auto& param) { return std::string(param.param.title); });

struct Utf16Case {
  const char* title;
  const char* units;
  // A view with its own length, since zero_unit expects one zero byte, where a C string would
  // already end.
  std::string_view utf8;
};
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.title; }

class MinecraftLegacyText : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(MinecraftLegacyText, Utf16) { EXPECT_EQ(utf8OfUtf16be(hex(GetParam().units)), GetParam().utf8); }

// D8 3D DE 00 is U+1F600: 0x10000 + (0x3D << 10) + 0x200. A surrogate without its partner becomes
// U+FFFD, the bytes EF BF BD. The unit after a lone high one is still read for itself, so 00 41
// gives A and a second high one can pair with DE 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinecraftLegacyText,
    ::testing::Values(Utf16Case{"ascii_and_section_sign", "00 41 00 A7 00 62", "A\xC2\xA7" "b"},
                      Utf16Case{"three_byte_character", "20 AC", "\xE2\x82\xAC"},
                      Utf16Case{"surrogate_pair", "D8 3D DE 00", "\xF0\x9F\x98\x80"},
                      Utf16Case{"high_surrogate_at_the_end", "00 41 D8 3D", "A\xEF\xBF\xBD"},
                      Utf16Case{"high_surrogate_before_another_character", "D8 3D 00 41", "\xEF\xBF\xBD" "A"},
                      Utf16Case{"two_high_surrogates_then_a_low_one", "D8 3D D8 3D DE 00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                      Utf16Case{"low_surrogate_alone", "DE 00 00 41", "\xEF\xBF\xBD" "A"},
                      Utf16Case{"zero_unit", "00 00", std::string_view("\0", 1)},
                      Utf16Case{"odd_last_byte_is_not_read", "00 41 00", "A"}),
    [](const auto& param) { return std::string(param.param.title); });

}  // namespace
}  // namespace statprobe::internal
