// SPDX-License-Identifier: MIT
#include "internal/protocols/quake3.h"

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

// Checks the status query from the text of a single reply up to whole exchanges with hostile
// peers. A reply is a header line, an info string of keys and values split by backslashes, and
// player lines; the parser accepts it when its challenge equals the one asked for, and name,
// counts and player names are then derived from it. Because an exchange draws its own challenge,
// scripted replies read it out of the request at the declared tag and echo it. Outcomes are
// flattened to one string, JSON or "error: " and the message.
constexpr auto kUdp = Transport::Udp;

// OpenArena 0.8.8's answer to "getstatus abc" (its ioquake3 engine), as
// copied from the real server, abridged in the middle of its info string only.
const Bytes kOpenArenaReply = hex(
    "FF FF FF FF 73 74 61 74 75 73 52 65 73 70 6F 6E 73 65 0A 5C 63 68 61 6C 6C 65 6E 67 65 5C 61 62"
    "63 5C 63 6F 6D 5F 70 72 6F 74 6F 63 6F 6C 5C 37 31 5C 73 76 5F 68 6F 73 74 6E 61 6D 65 5C 5E 31"
    "52 65 64 20 5E 37 4F 41 20 74 65 73 74 5C 62 6F 74 5F 6D 69 6E 70 6C 61 79 65 72 73 5C 33 5C 73"
    "76 5F 6D 61 78 63 6C 69 65 6E 74 73 5C 38 5C 74 69 6D 65 6C 69 6D 69 74 5C 30 5C 66 72 61 67 6C"
    "69 6D 69 74 5C 32 30 5C 64 6D 66 6C 61 67 73 5C 30 5C 76 65 72 73 69 6F 6E 5C 69 6F 71 33 20 31"
    "2E 33 36 2B 75 32 30 32 32 31 31 32 33 2E 37 30 64 30 37 64 39 2B 64 66 73 67 2D 31 2F 44 65 62"
    "69 61 6E 20 6C 69 6E 75 78 2D 78 38 36 5F 36 34 20 4A 61 6E 20 20 38 20 32 30 32 33 5C 63 6F 6D"
    "5F 67 61 6D 65 6E 61 6D 65 5C 51 75 61 6B 65 33 41 72 65 6E 61 5C 67 5F 67 61 6D 65 74 79 70 65"
    "5C 30 5C 6D 61 70 6E 61 6D 65 5C 6F 61 5F 64 6D 31 5C 73 76 5F 70 72 69 76 61 74 65 43 6C 69 65"
    "6E 74 73 5C 30 5C 73 76 5F 61 6C 6C 6F 77 44 6F 77 6E 6C 6F 61 64 5C 30 5C 67 61 6D 65 6E 61 6D"
    "65 5C 62 61 73 65 6F 61 5C 67 5F 74 69 6D 65 73 74 61 6D 70 5C 32 30 32 36 2D 31 32 2D 32 31 20"
    "32 30 3A 31 35 3A 30 32 0A 30 20 30 20 22 42 65 72 65 74 22 0A");

// Four 0xFF bytes, 14 letters and the line feed: 19 bytes, which the offsets of the truncation
// test count on.
const Bytes kHeader = bytes("\xFF\xFF\xFF\xFFstatusResponse\n");

// The challenge a request carries, where the declared tag says.
std::string challengeOf(const Bytes& request) {
  constexpr ReplyTag kTag = Quake3::kTag;
  // A request too short for the tag gives an empty challenge instead of iterators past its end.
  if (request.size() < kTag.InRequest + kTag.Width) return {};
  return std::string(request.begin() + kTag.InRequest, request.begin() + kTag.InRequest + kTag.Width);
}

// A reply to the request it answers: the header, "\challenge\" and the
// request's own challenge, then rest (the info string's other pairs, the line
// feed and the player lines).
std::function<Bytes(const Bytes&)> answering(std::string rest) {
  // The closure owns rest, as the script calls it after this function has returned. The challenge
  // is read at that time, since it isn't known when the script is written.
  return [rest = std::move(rest)](const Bytes& request) {
    return concat({kHeader, bytes("\\challenge\\" + challengeOf(request) + rest)});
  };
}

// Runs the parser and, when it succeeds, the step from raw record to answer, so an expected string
// covers both the raw fields and what is derived from them.
std::string parsed(const Bytes& reply, std::string_view challenge) {
  auto raw = parseQuake3Status(reply, challenge);
  if (!raw.ok()) return "error: " + raw.error().text();
  return encodeJson({"", quake3Answer(std::move(raw).value())}).value();
}

std::string run(std::vector<Step> script) {
  PairedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<Quake3>(), peer, 300ms));
}

TEST(Quake3Status, TheRealOpenArenaReplyReadsWholeAndInOrder) {
  // The challenge is checked and then left out of Info. Current is the number of player lines, 1,
  // and Max comes from sv_maxclients. The name loses its colour codes in the answer, while Raw
  // keeps "^1Red ^7OA test" as sent.
  EXPECT_EQ(parsed(kOpenArenaReply, "abc"),
            R"({"Protocol":"","Name":"Red OA test","Players":{"Current":1,"Max":8,"Names":["Beret"]},"Raw":{"Info":[)"
            R"({"Key":"com_protocol","Value":"71"},{"Key":"sv_hostname","Value":"^1Red ^7OA test"},)"
            R"({"Key":"bot_minplayers","Value":"3"},{"Key":"sv_maxclients","Value":"8"},)"
            R"({"Key":"timelimit","Value":"0"},{"Key":"fraglimit","Value":"20"},{"Key":"dmflags","Value":"0"},)"
            R"({"Key":"version","Value":"ioq3 1.36+u20221123.70d07d9+dfsg-1/Debian linux-x86_64 Jan  8 2023"},)"
            R"({"Key":"com_gamename","Value":"Quake3Arena"},{"Key":"g_gametype","Value":"0"},)"
            R"({"Key":"mapname","Value":"oa_dm1"},{"Key":"sv_privateClients","Value":"0"},)"
            R"({"Key":"sv_allowDownload","Value":"0"},{"Key":"gamename","Value":"baseoa"},)"
            R"({"Key":"g_timestamp","Value":"2026-12-21 20:15:02"}],)"
            R"("Players":[{"Score":0,"Ping":0,"Name":"Beret"}]}})");
  // The same reply to another request is not ours.
  EXPECT_EQ(parsed(kOpenArenaReply, "abd"), "error: received status response for another challenge");
  // A prefix isn't enough: the challenges are compared whole.
  EXPECT_EQ(parsed(kOpenArenaReply, "ab"), "error: received status response for another challenge");
}

TEST(Quake3Status, TheDeclaredTagIsTheChallengeWhereRequestAndRealReplyCarryIt) {
  // What a shared socket routes by: the challenge, where kTag says in the
  // request and where ioquake3 echoes it in its reply.
  constexpr ReplyTag kTag = Quake3::kTag;
  const Bytes request = quake3StatusRequest("0a1b2c3d").GetBuffer();
  EXPECT_TRUE(sameBytes(bytes("\xFF\xFF\xFF\xFFgetstatus 0a1b2c3d\n"), request));
  EXPECT_EQ(challengeOf(request), "0a1b2c3d");
  // The captured challenge has 3 characters, so the length is given by hand here instead of by
  // Width; it is the start, InReply, that is compared with a real reply.
  EXPECT_EQ(std::string(kOpenArenaReply.begin() + kTag.InReply, kOpenArenaReply.begin() + kTag.InReply + 3), "abc");
  EXPECT_EQ(kTag.Width, kQuake3ChallengeSize);
  // Challenges differ by seed and are one word of [0-9a-z].
  EXPECT_NE(quake3Challenge(1), quake3Challenge(2));
  for (uint64_t seed = 0; seed < 64; ++seed) {
    const std::string challenge = quake3Challenge(seed);
    ASSERT_EQ(challenge.size(), kQuake3ChallengeSize);
    // A backslash or line feed in a challenge would end its value early in the echoed info string,
    // and the reply would then not match.
    EXPECT_EQ(challenge.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << challenge;
  }
}

struct ColourCase {
  std::string_view text;
  std::string_view plain;
};

TEST(Quake3Status, ColourCodesAreACaretAndOneCharacter) {
  // Traced for "^^1a": the first caret stands before another and is kept, the second takes the 1
  // with it, which leaves "^a". The character removed is a whole UTF-8 character, so no half of
  // one is left behind. "euro" is a literal of its own, as its e would otherwise be read as part
  // of the hex escape before it.
  const ColourCase cases[] = {
      {"^1Red ^7OA test", "Red OA test"},
      {"^^1a", "^a"},     // a caret before a caret is kept, the second read anew
      {"^^^1x", "^^x"},
      {"^^", "^^"},
      {"end^", "end^"},   // a caret at the very end is kept
      {"^", "^"},
      {"^a^Bc^9", "c"},   // any character but a caret, not only digits
      {"^\xC3\xA9t\xC3\xA9", "t\xC3\xA9"},  // a character of two bytes goes whole
      {"^\xE2\x82\xAC" "euro", "euro"},     // and of three
      {"x^\xFFy", "xy"},  // an invalid byte goes alone
      {"^\xC3", ""},      // a cut sequence is one invalid byte
      {"plain", "plain"},
      {"", ""},
  };
  for (const ColourCase& c : cases) EXPECT_EQ(withoutColourCodes(c.text), c.plain) << c.text;
}

// The title also becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct ReplyCase {
  const char* title;
  std::string afterHeader;  // what follows "statusResponse\n"
  std::string answer;       // the answer's JSON, or "error: " and the message
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.title; }

class Quake3Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Quake3Replies, Read) {
  EXPECT_EQ(parsed(concat({kHeader, bytes(GetParam().afterHeader)}), "c0ffee00"), GetParam().answer);
}

// In the case with empty keys the text splits at backslashes into challenge, c0ffee00, an empty
// part, v, two empty parts and k: after the challenge come an empty key with v, an empty key with
// an empty value, and k, whose missing value reads as empty. No leading backslash is needed. Blank
// player lines are skipped, also one with a lone carriage return, while a line without numbers or
// quotes still counts, with zeros or an empty name, which makes 7. "^3con^^necting" loses ^3 and
// ^n and becomes "con^ecting".
INSTANTIATE_TEST_SUITE_P(
    Cases, Quake3Replies,
    ::testing::Values(
        ReplyCase{"hostname_and_no_players_nor_last_line_feed", "\\challenge\\c0ffee00\\hostname\\^2CoD\\sv_maxclients\\24",
                  R"({"Protocol":"","Name":"CoD","Players":{"Current":0,"Max":24,"Names":[]},"Raw":{"Info":[)"
                  R"({"Key":"hostname","Value":"^2CoD"},{"Key":"sv_maxclients","Value":"24"}],"Players":[]}})"},
        ReplyCase{"sv_hostname_wins_over_hostname_and_the_first_of_a_key_counts",
                  "\\hostname\\b\\sv_hostname\\a\\challenge\\c0ffee00\\sv_hostname\\c\n",
                  R"({"Protocol":"","Name":"a","Players":{"Current":0,"Max":0,"Names":[]},"Raw":{"Info":[)"
                  R"({"Key":"hostname","Value":"b"},{"Key":"sv_hostname","Value":"a"},)"
                  R"({"Key":"sv_hostname","Value":"c"}],"Players":[]}})"},
        ReplyCase{"player_lines_of_every_shape",
                  "\\challenge\\c0ffee00\n-5 999 \"^3con^^necting\"\n\n12  48 \"two words\" 1\n7 33 2 \"with team\"\n"
                  "x y \"no numbers\"\n3 \"one number\"\n4 5 \"unclosed\n6 7 unquoted\n\r\n",
                  R"({"Protocol":"","Name":"","Players":{"Current":7,"Max":0,"Names":["con^ecting","two words",)"
                  R"("with team","no numbers","one number","unclosed",""]},"Raw":{"Info":[],"Players":[)"
                  R"({"Score":-5,"Ping":999,"Name":"^3con^^necting"},{"Score":12,"Ping":48,"Name":"two words"},)"
                  R"({"Score":7,"Ping":33,"Name":"with team"},{"Score":0,"Ping":0,"Name":"no numbers"},)"
                  R"({"Score":3,"Ping":0,"Name":"one number"},{"Score":4,"Ping":5,"Name":"unclosed"},)"
                  R"({"Score":6,"Ping":7,"Name":""}]}})"},
        ReplyCase{"a_last_key_without_value_and_empty_keys", "challenge\\c0ffee00\\\\v\\\\\\k",
                  R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":[]},"Raw":{"Info":[)"
                  R"({"Key":"","Value":"v"},{"Key":"","Value":""},{"Key":"k","Value":""}],"Players":[]}})"},
        ReplyCase{"numbers_out_of_range_clamp", "\\challenge\\c0ffee00\\sv_maxclients\\99999999999999999999\n"
                                               "-99999999999999999999 1 \"a\"\n",
                  R"({"Protocol":"","Name":"","Players":{"Current":1,"Max":9223372036854775807,"Names":["a"]},)"
                  R"("Raw":{"Info":[{"Key":"sv_maxclients","Value":"99999999999999999999"}],)"
                  R"("Players":[{"Score":-9223372036854775808,"Ping":1,"Name":"a"}]}})"},
        ReplyCase{"no_challenge", "\\sv_hostname\\x\n", "error: received status response for another challenge"},
        ReplyCase{"another_challenge_first", "\\challenge\\c0ffee01\\challenge\\c0ffee00\n",
                  "error: received status response for another challenge"},
        ReplyCase{"our_challenge_longer", "\\challenge\\c0ffee000\n", "error: received status response for another challenge"},
        ReplyCase{"the_challenge_only_on_a_player_line", "\\a\\b\n1 2 \"\\challenge\\c0ffee00\"\n",
                  "error: received status response for another challenge"},
        ReplyCase{"empty", "", "error: received status response for another challenge"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(Quake3Status, EveryOtherHeadIsNoStatusResponse) {
  const std::string kNone = "error: sent a status request, but didn't receive a status response back";
  EXPECT_EQ(parsed({}, "c"), kNone);
  // The body carries the right challenge, here and in the checks that follow, so the head alone
  // decides.
  EXPECT_EQ(parsed(bytes("\xFF\xFF\xFF\xFFinfoResponse\n\\challenge\\c"), "c"), kNone);
  EXPECT_EQ(parsed(bytes("\xFF\xFF\xFF\xFFstatusResponse\\challenge\\c"), "c"), kNone);
  EXPECT_EQ(parsed(bytes("\xFF\xFF\xFF\xFEstatusResponse\n\\challenge\\c"), "c"), kNone);
  EXPECT_EQ(parsed(bytes("statusResponse\n\\challenge\\c"), "c"), kNone);
}

TEST(Quake3Status, AReplyHoldsAtMostSoManyPairsAndPlayers) {
  // The challenge doesn't count towards the limit: the info string holds one pair more than
  // kQuake3MostInfoPairs and is still read.
  std::string pairs = "\\challenge\\c";
  for (std::size_t i = 0; i < kQuake3MostInfoPairs; ++i) pairs += "\\k\\v";
  std::string players = "\n";
  for (std::size_t i = 0; i < kQuake3MostPlayers; ++i) players += "0 0 \"p\"\n";
  auto most = parseQuake3Status(concat({kHeader, bytes(pairs + players)}), "c");
  ASSERT_TRUE(most.ok()) << most.error().text();
  EXPECT_EQ(most.value().Info->size(), kQuake3MostInfoPairs);
  EXPECT_EQ(most.value().Players->size(), kQuake3MostPlayers);
  EXPECT_EQ(parsed(concat({kHeader, bytes(pairs + "\\k\\v" + players)}), "c"),
            "error: received status response with more than 1024 info keys");
  // The added line has no line feed at its end and still counts as a player.
  EXPECT_EQ(parsed(concat({kHeader, bytes(pairs + players + "1 1 \"q\"")}), "c"),
            "error: received status response with more than 1024 players");
}

TEST(Quake3Exchange, OneRequestWithAChallengeOfItsOwnAndTheReplyThatEchoesIt) {
  PairedPeer peer(kUdp, {receive(), respond(answering("\\sv_hostname\\^1Red ^7OA test\\sv_maxclients\\8\n"
                                                      "2 50 \"^4Beret\"\n0 0 \"Gargoyle\"\n"))});
  EXPECT_EQ(reported(execute(registered<Quake3>(), peer, 300ms)),
            R"({"Protocol":"","Name":"Red OA test","Players":{"Current":2,"Max":8,"Names":["Beret","Gargoyle"]},)"
            R"("Raw":{"Info":[{"Key":"sv_hostname","Value":"^1Red ^7OA test"},{"Key":"sv_maxclients","Value":"8"}],)"
            R"("Players":[{"Score":2,"Ping":50,"Name":"^4Beret"},{"Score":0,"Ping":0,"Name":"Gargoyle"}]}})");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  // Rebuilds the request from the challenge found in it; equal bytes show that nothing but the
  // challenge varies.
  EXPECT_TRUE(sameBytes(quake3StatusRequest(challengeOf(sent[0])).GetBuffer(), sent[0]));
}

TEST(Quake3Exchange, AReplyToAnotherChallengeFailsTheAttemptAndSilenceTimesOut) {
  // A well-formed status response for a challenge that the request didn't carry: the attempt fails
  // with this error instead of waiting for a later reply.
  EXPECT_EQ(run({receive(), send(concat({kHeader, bytes("\\challenge\\00000000\\sv_hostname\\x\n")}))}),
            "error: received status response for another challenge");
  EXPECT_EQ(run({receive(), send(bytes("\xFF\xFF\xFF\xFFprint\nno such command\n"))}),
            "error: sent a status request, but didn't receive a status response back");
  EXPECT_EQ(run({receive()}), withPort("error: read udp 127.0.0.1:PORT: i/o timeout", PairedPeer::kPort));
}

// Hostile servers, as in hostile_test.cpp: every exchange ends at once with
// an answer or an error, whatever comes.
Bytes garbage(std::size_t size, uint32_t seed) {
  Bytes out(size);
  for (auto& byte : out) {
    // An xorshift step: a zero seed would stay zero for good, so the callers' seeds start at 1.
    // The same seed gives the same bytes, which makes a failing case repeatable.
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    byte = static_cast<uint8_t>(seed);
  }
  return out;
}

TEST(Quake3Hostile, EveryTruncationOfTheRealReply) {
  // The real reply with the request's challenge in place of "abc".
  const Bytes tail(kOpenArenaReply.begin() + 33, kOpenArenaReply.end());
  const auto cut = [&](std::size_t size) {
    // size is captured by value, since the inner function outlives this call; tail lives until the
    // test ends.
    return [&tail, size](const Bytes& request) {
      Bytes whole = concat({kHeader, bytes("\\challenge\\" + challengeOf(request)), tail});
      whole.resize(size);
      return whole;
    };
  };
  const std::size_t whole = kHeader.size() + 11 + kQuake3ChallengeSize + tail.size();
  // The shortest cut with a whole challenge. One byte less leaves a shorter challenge, which
  // doesn't equal the one sent, so the reply is refused.
  const std::size_t challenged = kHeader.size() + 11 + kQuake3ChallengeSize;
  for (std::size_t size = 0; size <= whole; ++size) {
    const std::string outcome = run({receive(), respond(cut(size))});
    if (size < challenged) {
      EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << size << " " << outcome;
    } else {
      // Once the challenge is whole, what is left is an answer, however cut.
      EXPECT_EQ(outcome.rfind("{", 0), 0u) << size << " " << outcome;
    }
  }
}

TEST(Quake3Hostile, GarbageEmptyDatagramsAndFloods) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    EXPECT_EQ(run({receive(), send(garbage(seed * 37, seed))}).rfind("error: ", 0), 0u);
    // Garbage after a good head: anything but a crash or a hang.
    (void)run({receive(), respond([seed](const Bytes& request) {
                 // The garbage follows the challenge directly: its first byte may lengthen the
                 // challenge and get the reply refused, or end it so that the rest is read as
                 // pairs or players. Neither outcome is fixed, so the result is dropped.
                 return concat({kHeader, bytes("\\challenge\\" + challengeOf(request)), garbage(seed * 97, seed)});
               })});
  }
  EXPECT_EQ(run({receive(), send({})}), "error: sent a status request, but didn't receive a status response back");
  std::vector<Step> flood{receive()};
  for (int i = 0; i < 2000; ++i) flood.push_back(send(garbage(64, static_cast<uint32_t>(i + 1))));
  EXPECT_EQ(run(flood).rfind("error: ", 0), 0u);
}

TEST(Quake3Hostile, AFullDatagramOfTinyPairsOrLinesIsRefusedNotHeld) {
  // 64 KiB of "\a\b" or of "0\n": thousands of entries, past the bounds.
  const auto full = [](std::string unit) {
    return respond([unit](const Bytes& request) {
      // The body grows to just under 65,000 bytes; with the header's 19 it still fits the 65,507
      // that a UDP datagram over IPv4 can carry. That makes some 16,000 pairs or 32,000 lines
      // against a limit of 1024.
      std::string body = "\\challenge\\" + challengeOf(request);
      // Ends the info string; as the unit brings its own line feed in front, one blank line
      // follows, which isn't a player.
      if (unit == "\n0") body += "\n";
      while (body.size() + unit.size() < 65'000) body += unit;
      return concat({kHeader, bytes(body)});
    });
  };
  EXPECT_EQ(run({receive(), full("\\a\\b")}), "error: received status response with more than 1024 info keys");
  EXPECT_EQ(run({receive(), full("\n0")}), "error: received status response with more than 1024 players");
  // One huge value is read whole: the datagram bounds it.
  const std::string huge = run({receive(), respond([](const Bytes& request) {
                                  return concat({kHeader, bytes("\\challenge\\" + challengeOf(request) +
                                                                "\\sv_hostname\\" + std::string(60'000, '^'))});
                                })});
  EXPECT_EQ(huge.rfind(R"({"Protocol":"","Name":")" + std::string(60'000, '^') + "\"", 0), 0u);
}

}  // namespace
}  // namespace statprobe::internal
