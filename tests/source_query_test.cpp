// SPDX-License-Identifier: MIT
#include "internal/protocols/source_query.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "support/hex.h"
#include "support/protocol_run.h"
#include "support/paired_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

constexpr auto kUdp = Transport::Udp;

// The request is 25 bytes: four of header, one for the type, 19 of text and the closing zero. A
// challenge is appended after that zero, which gives the 29 bytes checked further down.
const Bytes kInfoRequest = concat({hex("FF FF FF FF 54"), bytes("Source Engine Query"), hex("00")});
// Unlike the information request, this one has a place for the challenge from the start, filled
// with FF until the server has sent one. The answer to a challenge overwrites those four bytes, so
// the length stays 9.
const Bytes kPlayersRequest = hex("FF FF FF FF 55 FF FF FF FF");

// Writes the low byte first and drops whatever does not fit the width: little(27015, 2) is 87 69,
// since 27015 is 0x6987.
Bytes little(uint64_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// Builds a split packet: header, set id, number of fragments, this fragment's number counted from
// 0, payload length and payload. For example, fragment(7, 2, 1, hex("0C")) is FE FF FF FF 07 00 00
// 00 02 01 01 00 0C. The length field has 16 bits, so a payload must stay below 65536 bytes.
Bytes fragment(uint32_t id, uint8_t total, uint8_t number, const Bytes& payload) {
  return concat({hex("FE FF FF FF"), little(id, 4), Bytes{total, number}, little(payload.size(), 2), payload});
}

// The outcome of one exchange: the rest of the response after its type byte
// as hex, or "error: " and the message.
std::string exchange(PairedPeer& peer, const Bytes& request, uint8_t wantedId) {
  // The limit is short because several cases run until it expires, yet long enough for a local
  // peer to answer.
  BlockingConnection& helper = peer.connect(300ms);
  // Any request other than the information one is run as the players request, so a third kind
  // would need its own branch here.
  const SourceRequestKind& kind = request == kInfoRequest ? kSourceInfoRequest : kSourcePlayersRequest;
  // Called this way, the exchange answers one challenge by repeating its request and fails on a
  // second, which the second_challenge_refused case relies on.
  auto response = helper.run(registered<SourceQuery>().request(helper.helper(), kind, wantedId, true));
  (void)helper.Close();
  if (!response.ok()) return "error: " + response.error().text();
  return toHex(response.value().ReadRest());
}

struct ExchangeCase {
  const char* title;
  std::vector<Step> script;  // after the first receive
  // PORT in this text is replaced by the peer's real port when the test runs, because timeout
  // messages name it.
  std::string expected;
};
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.title; }

class SourceExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(SourceExchange, InformationRequest) {
  // The script opens with a receive, so that the peer replies only once the request has arrived.
  std::vector<Step> script{receive()};
  script.insert(script.end(), GetParam().script.begin(), GetParam().script.end());
  PairedPeer peer(kUdp, script);
  // The port is known only after the peer exists, so the expected text has to be completed here
  // and cannot be in the table.
  const std::string expected = withPort(GetParam().expected, peer.port());
  EXPECT_EQ(exchange(peer, kInfoRequest, 0x49), expected);
}

// A complete response with type 49 and two bytes of content. It also serves as the payload of a
// first fragment, because a reassembled set begins with the header of an ordinary response.
const Bytes kWhole = hex("FF FF FF FF 49 0A 0B");

// Headers are read as signed little-endian numbers, so FD FF FF FF is -3, and one that is cut
// short reads as 0. The top bit of a set's id marks compression: 05 00 00 80 is 0x80000005, and
// the two numbers after that fragment's length, E8 03 00 00 and FF FF FF FF, appear in the message
// as 1000 and -1. The bit counts only in fragment 0; in a later one those bytes stay part of the
// content. Ids are not compared between fragments, and a set that names 0 fragments never
// completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceExchange,
    ::testing::Values(
        ExchangeCase{"single_datagram", {send(hex("FF FF FF FF 49 11 22 33"))}, "11 22 33"},
        ExchangeCase{"no_reply", {}, "error: read udp 127.0.0.1:PORT: i/o timeout"},
        ExchangeCase{"unknown_response_type", {send(hex("FF FF FF FF 6D 00"))},
                     "error: unable to handle unknown response type 109"},
        ExchangeCase{"header_only", {send(hex("FF FF FF FF"))}, "error: unable to handle unknown response type 0"},
        ExchangeCase{"too_short_for_a_header", {send(hex("FF FF FF"))}, "error: unable to handle unknown packet type 0"},
        ExchangeCase{"unknown_header", {send(hex("FD FF FF FF 49"))}, "error: unable to handle unknown packet type -3"},
        ExchangeCase{"second_challenge_refused",
                     {send(hex("FF FF FF FF 41 01 02 03 04")), receive(), send(hex("FF FF FF FF 41 05 06 07 08"))},
                     "error: unable to handle response due to disallowing challenge requests"},
        ExchangeCase{"split_in_any_order",
                     {send(fragment(7, 3, 2, hex("0B 0C"))), send(fragment(7, 3, 0, hex("FF FF FF FF"))),
                      send(fragment(7, 3, 1, hex("49 0A")))},
                     "0A 0B 0C"},
        ExchangeCase{"one_fragment_set", {send(fragment(7, 1, 0, kWhole))}, "0A 0B"},
        ExchangeCase{"fragment_without_payload", {send(fragment(7, 2, 0, {}))},
                     "error: split packet response was malformed"},
        ExchangeCase{"fragment_cut_in_its_header", {send(hex("FE FF FF FF 07 00 00 00 02"))},
                     "error: split packet response was malformed"},
        ExchangeCase{"whole_datagram_inside_an_open_set", {send(fragment(7, 2, 0, kWhole)), send(kWhole)},
                     "error: received packet isn't part of split response"},
        ExchangeCase{"compressed_set_fails_once_complete",
                     {send(concat({hex("FE FF FF FF 05 00 00 80 02 00 10 00 E8 03 00 00 FF FF FF FF"), kWhole})),
                      send(fragment(5, 2, 1, hex("0C")))},
                     "error: received packet that is bz2 compressed (1000, -1)"},
        ExchangeCase{"later_fragment_compression_bit_ignored",
                     {send(fragment(7, 2, 0, kWhole)), send(fragment(0x80000007u, 2, 1, hex("E8 03 00 00 0C")))},
                     "0A 0B E8 03 00 00 0C"},
        ExchangeCase{"fragments_not_matched_by_id", {send(fragment(1, 2, 0, kWhole)), send(fragment(2, 2, 1, hex("0C")))},
                     "0A 0B 0C"},
        ExchangeCase{"set_that_cannot_complete_ends_at_the_deadline",
                     {send(fragment(7, 0, 0, kWhole)), send(fragment(7, 0, 1, hex("0C")))},
                     "error: read udp 127.0.0.1:PORT: i/o timeout"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(SourceExchangeBounds, EndlessSplitStreamFailsAfter128Fragments) {
  std::vector<Step> script{receive()};
  // A total of 0xFF is never reached, so the set cannot complete, and with datagrams still
  // arriving only the limit on fragments ends the exchange before its deadline.
  for (int i = 0; i < 200; ++i) script.push_back(send(fragment(7, 0xFF, static_cast<uint8_t>(i), hex("00"))));
  PairedPeer peer(kUdp, script);
  EXPECT_EQ(exchange(peer, kInfoRequest, 0x49), "error: split packet response was malformed");
}

TEST(SourceExchangeBounds, ExactlyTheFragmentCap) {
  // 127 fragments is the most a set can name and completes; a 128th of a
  // set that never ends is refused at once rather than waited on.
  std::vector<Step> whole{receive()};
  whole.push_back(send(fragment(7, 127, 0, kWhole)));
  // Only fragment 0 carries real content; the other 126 add one zero byte each. The result is
  // therefore 0A 0B followed by 126 zeros.
  for (int i = 1; i < 127; ++i) whole.push_back(send(fragment(7, 127, static_cast<uint8_t>(i), hex("00"))));
  PairedPeer complete(kUdp, whole);
  EXPECT_EQ(exchange(complete, kInfoRequest, 0x49), toHex(concat({hex("0A 0B"), Bytes(126, 0)})));

  std::vector<Step> endless{receive()};
  // Fragments 0 to 127 make 128, one more than the complete set above. The error must be the
  // malformed one, because a timeout would mean that the last fragment had been accepted.
  for (int i = 0; i < 128; ++i) endless.push_back(send(fragment(7, 0xFF, static_cast<uint8_t>(i), hex("00"))));
  PairedPeer capped(kUdp, endless);
  EXPECT_EQ(exchange(capped, kInfoRequest, 0x49), "error: split packet response was malformed");
}

TEST(SourceExchangeBounds, ExactlyTheCapOfASetThatNeverCompletesTimesOut) {
  // 127 fragments may still be an honest set's; whether more come decides,
  // so a set whose total is never reached waits for its deadline.
  std::vector<Step> script{receive()};
  // One fragment fewer than the count that is refused, with the same unreachable total. The
  // expected error changes from malformed to a timeout.
  for (int i = 0; i < 127; ++i) script.push_back(send(fragment(7, 0xFF, static_cast<uint8_t>(i), hex("00"))));
  PairedPeer peer(kUdp, script);
  EXPECT_EQ(exchange(peer, kInfoRequest, 0x49), withPort("error: read udp 127.0.0.1:PORT: i/o timeout", peer.port()));
}

TEST(SourceExchangeBounds, ASetMustArriveWithinOneTimeLimitOfItsFirstFragment) {
  // Each fragment comes within the time limit of the one before it, the
  // whole set does not: the set times out instead of being waited on.
  std::vector<Step> slow{receive()};
  // The fragments leave at about 0, 200, 400 and 600 milliseconds. Each gap is below the 300
  // millisecond limit, but the limit counted from the first fragment runs out between the second
  // and the third.
  for (int i = 0; i < 4; ++i) {
    slow.push_back(send(fragment(7, 127, static_cast<uint8_t>(i), hex("00"))));
    slow.push_back(pause(200ms));
  }
  PairedPeer peer(kUdp, slow);
  const auto start = Clock::now();
  EXPECT_EQ(exchange(peer, kInfoRequest, 0x49), withPort("error: read udp 127.0.0.1:PORT: i/o timeout", peer.port()));
  // The bound is far above the 300 milliseconds so that a slow machine does not fail the test; it
  // only rules out an exchange that goes on without end.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SourceExchangeChallenges, ChallengedRequestsCarryTheChallengeAsReceived) {
  // Type 41 is a challenge. Its four bytes go back in the order they came, with no conversion to a
  // number that could swap them.
  PairedPeer info(kUdp, {receive(), send(hex("FF FF FF FF 41 0A 0B 0C 0D")), receive(), send(hex("FF FF FF FF 49 01"))});
  EXPECT_EQ(exchange(info, kInfoRequest, 0x49), "01");
  auto sent = info.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sameBytes(kInfoRequest, sent[0]));
  // The first request goes out bare and the second is the same 25 bytes with the challenge added
  // at the end.
  EXPECT_TRUE(sameBytes(concat({kInfoRequest, hex("0A 0B 0C 0D")}), sent[1]));
  EXPECT_EQ(sent[1].size(), 29u);

  PairedPeer players(kUdp, {receive(), send(hex("FF FF FF FF 41 0A 0B 0C 0D")), receive(), send(hex("FF FF FF FF 44 00"))});
  EXPECT_EQ(exchange(players, kPlayersRequest, 0x44), "00");
  sent = players.received();
  ASSERT_EQ(sent.size(), 2u);
  // Here the challenge replaces the four FF bytes instead of following them.
  EXPECT_TRUE(sameBytes(hex("FF FF FF FF 55 0A 0B 0C 0D"), sent[1]));

  // The challenge has three bytes where four are needed. The repeated request then carries four
  // zeros, not the three bytes padded with one. The peer's last receive is there to record that
  // request, and the outcome of the exchange is not looked at.
  PairedPeer shortChallenge(kUdp, {receive(), send(hex("FF FF FF FF 41 0A 0B")), receive()});
  (void)exchange(shortChallenge, kPlayersRequest, 0x44);
  sent = shortChallenge.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sameBytes(hex("FF FF FF FF 55 00 00 00 00"), sent[1]));
}

// --- information and players ------------------------------------------------

Bytes infoReply(const Bytes& tail, uint16_t id = 240) {
  // After the type come the protocol version 0x11, four zero-terminated texts and the application
  // id. The last seven bytes are players, player limit, bots, server type, environment, visibility
  // and VAC. The tail starts at the version text, so a test can vary everything from there on.
  // kFixedMembers repeats these values in decimal and must change with them.
  return concat({hex("FF FF FF FF 49 11"), texts({"A server", "de_dust2", "cstrike", "Counter-Strike"}),
                 little(id, 2), hex("0C 18 04 64 6C 00 01"), tail});
}

// The count must not exceed the data's size, since the unsigned subtraction would wrap around.
// Taking 3 bytes off infoReply({}) leaves the fixed part ending after the server type.
Bytes withoutLast(Bytes data, std::size_t count) {
  data.resize(data.size() - count);
  return data;
}

// One entry of a players response: index, zero-terminated name, signed score and a four-byte
// float, here 1.0. The cast keeps the score's bit pattern, so -1 is sent as FF FF FF FF.
Bytes player(uint8_t index, std::string_view name, int32_t score) {
  return concat({Bytes{index}, bytes(name), Bytes{0}, little(static_cast<uint32_t>(score), 4), hex("00 00 80 3F")});
}

// Runs the whole query, information first and players second, and returns either the report's JSON
// or an error text, so one string comparison covers both.
std::string run(std::vector<Step> script) {
  PairedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<SourceQuery>(), peer, 300ms));
}

// The JSON form of the fixed bytes in infoReply: 0x11 is 17, 0x0C is 12, 0x18 is 24. Server type
// and environment are reported as the numbers 100 and 108, not as letters.
constexpr const char* kFixedMembers =
    R"("Protocol":17,"Name":"A server","Map":"de_dust2","Folder":"cstrike","Game":"Counter-Strike","ID":240,)"
    R"("Players":12,"MaxPlayers":24,"Bots":4,"ServerType":100,"Environment":108,"Visibility":0,"VAC":1,)";

// Both counts come from the information response, so they stay 12 and 24 whatever names holds,
// which is JSON text, either a list or null. The closing "}}" ends Raw and then the whole report,
// and rulesOf depends on those being the last two characters.
std::string answer(const std::string& names, const std::string& tail) {
  return R"({"Protocol":"","Name":"A server","Players":{"Current":12,"Max":24,"Names":)" + names + R"(},"Raw":{)" +
         kFixedMembers + tail + "}}";
}

// Fields whose flag is not set are still written, as zeros or empty texts, so the shape of Raw
// does not depend on the server.
const std::string kNoExtraData =
    R"("EDF":0,"ExtraData":{"Port":0,"SteamID":0,"SourceTVPort":0,"SourceTVName":"","Keywords":"","GameID":0})";

TEST(SourceInformation, EveryFlaggedFieldInOrder) {
  // F1 is 80 + 40 + 20 + 10 + 01, the five flags that announce a field. The fields do not follow
  // in the order of the bits: port, Steam id, SourceTV port and name, keywords, game id. The two
  // large numbers catch lost precision: 18446744073709551615 needs all 64 unsigned bits, and
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992.
  const Bytes tail = concat({texts({"1.0.0.0"}), hex("F1"), little(27015, 2),
                             little(18446744073709551615u, 8), little(27020, 2), texts({"TV", "kw,x"}),
                             little(9007199254740993u, 8)});
  // The second player has no name and a negative score, and still keeps a place in the list as an
  // empty text.
  EXPECT_EQ(run({receive(), send(infoReply(tail)), receive(), send(concat({hex("FF FF FF FF 44 02"), player(0, "Alice", 5),
                                                                            player(1, "", -1)}))}),
            answer(R"(["Alice",""])",
                   R"("Version":"1.0.0.0","EDF":241,"ExtraData":{"Port":27015,"SteamID":18446744073709551615,)"
                   R"("SourceTVPort":27020,"SourceTVName":"TV","Keywords":"kw,x","GameID":9007199254740993})"));
}

struct InfoCase {
  const char* title;
  Bytes reply;
  std::string expected;  // the Raw members from Version on, or "error: ..."
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.title; }

class SourceInformationReplies : public ::testing::TestWithParam<InfoCase> {};

TEST_P(SourceInformationReplies, Parse) {
  // The last receive takes the players request and nothing answers it, which is why names is null
  // in every row that parses. Rows that fail do so on the information response.
  const std::string got = run({receive(), send(GetParam().reply), receive()});
  const std::string& expected = GetParam().expected;
  // A row that starts with "error: " is the complete outcome; any other is only the end of Raw and
  // is wrapped into a full report first.
  EXPECT_EQ(got, expected.rfind("error: ", 0) == 0 ? expected : answer("null", expected));
}

// A response may stop after the version, even without its closing zero, and then counts as having
// no flags. Flag bits that announce no field are kept in EDF but read nothing: 0E gives 14, and
// the two bytes after it are left alone. A flagged field must be there in full, so 01 followed by
// three of the eight game id bytes fails the whole query.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceInformationReplies,
    ::testing::Values(
        InfoCase{"only_game_id", infoReply(concat({texts({"v"}), hex("01"), little(730, 8)})),
                 R"("Version":"v","EDF":1,"ExtraData":{"Port":0,"SteamID":0,"SourceTVPort":0,"SourceTVName":"","Keywords":"","GameID":730})"},
        InfoCase{"no_extra_data", infoReply(texts({"v"})), R"("Version":"v",)" + kNoExtraData},
        InfoCase{"version_runs_to_the_end", infoReply(bytes("1.0")), R"("Version":"1.0",)" + kNoExtraData},
        InfoCase{"ignored_flag_bits", infoReply(concat({texts({"v"}), hex("0E FF FF")})),
                 R"("Version":"v","EDF":14,"ExtraData":{"Port":0,"SteamID":0,"SourceTVPort":0,"SourceTVName":"","Keywords":"","GameID":0})"},
        InfoCase{"game_id_cut_short", infoReply(concat({texts({"v"}), hex("01 01 02 03")})),
                 "error: received packet is invalid"},
        InfoCase{"cut_in_the_fixed_part", withoutLast(infoReply({}), 3),
                 "error: received packet is invalid"},
        InfoCase{"the_ship", infoReply(texts({"v"}), 2420),
                 "error: detected The Ship response, unsupported"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(SourceInformation, Id2400IsParsedLikeAnyOther) {
  const std::string got = run({receive(), send(infoReply(texts({"v"}), 2400)), receive()});
  // Looks at one member only; the two bytes sent for this id are 60 09, since 2400 is 0x0960.
  EXPECT_NE(got.find(R"("ID":2400,)"), std::string::npos) << got;
}

struct PlayersCase {
  const char* title;
  std::vector<Step> script;  // after the information exchange
  std::string names;
};
void PrintTo(const PlayersCase& c, std::ostream* os) { *os << c.title; }

class SourcePlayers : public ::testing::TestWithParam<PlayersCase> {};

TEST_P(SourcePlayers, BestEffortNames) {
  // The information exchange is fixed and succeeds, and the last receive takes the players
  // request, so each row holds only what the server does after that.
  std::vector<Step> script{receive(), send(infoReply(texts({"v"}))), receive()};
  script.insert(script.end(), GetParam().script.begin(), GetParam().script.end());
  EXPECT_EQ(run(script), answer(GetParam().names, R"("Version":"v",)" + kNoExtraData));
}

// Announces three entries, but the third stops after two of the four bytes of its score. Its name
// was complete, yet the entry is dropped.
const Bytes kTwoAndAHalf = concat({hex("FF FF FF FF 44 03"), player(0, "a", 1), player(1, "b", 2), hex("02 63 00 01 02")});

// No failure of the players exchange fails the query: silence, an unknown type and a missing count
// all leave the information in place with null names. A valid answer with no players gives null as
// well, not an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourcePlayers,
    ::testing::Values(
        PlayersCase{"complete", {send(concat({hex("FF FF FF FF 44 02"), player(0, "a", 1), player(1, "b", 2)}))},
                    R"(["a","b"])"},
        PlayersCase{"entry_cut_short_ends_the_list", {send(kTwoAndAHalf)}, R"(["a","b"])"},
        PlayersCase{"empty", {send(hex("FF FF FF FF 44 00"))}, "null"},
        PlayersCase{"count_missing", {send(hex("FF FF FF FF 44"))}, "null"},
        PlayersCase{"no_reply", {}, "null"},
        PlayersCase{"failed_exchange_is_dropped", {send(hex("FF FF FF FF 6D"))}, "null"},
        PlayersCase{"challenged",
                    {send(hex("FF FF FF FF 41 01 02 03 04")), receive(),
                     send(concat({hex("FF FF FF FF 44 01"), player(0, "c", 1)}))},
                    R"(["c"])"}),
    [](const auto& param) { return std::string(param.param.title); });

// --- rules ------------------------------------------------------------------------

const Bytes kRulesRequest = hex("FF FF FF FF 56 FF FF FF FF");

// The count is passed apart from the pairs so that a test can make the two disagree. The pairs are
// zero-terminated texts, name and value in turn.
Bytes rulesReply(uint16_t count, const Bytes& pairs) { return concat({hex("FF FF FF FF 45"), little(count, 2), pairs}); }

// The answer's Raw members after the information's when rules are asked
// for, or the whole answer's text when it fails.
std::string rulesOf(std::vector<Step> afterPlayers) {
  // Players are answered with a count of 0, so names is null, and the rules request comes third.
  // The steps passed in usually start with a receive for it.
  std::vector<Step> script{receive(), send(infoReply(texts({"v"}))), receive(), send(hex("FF FF FF FF 44 00"))};
  script.insert(script.end(), afterPlayers.begin(), afterPlayers.end());
  PairedPeer peer(kUdp, std::move(script));
  const std::string got = reported(execute(registered<SourceQuery>(), peer, 300ms, {.Rules = true}));
  const std::string before = answer("null", R"("Version":"v",)" + kNoExtraData);
  // Cutting the final "}}" leaves the text up to the point where a rules member would follow. If
  // the report goes on with ,"Rules":[]}} after it, the function returns ,"Rules":[].
  const std::string head = before.substr(0, before.size() - 2);  // the Raw object, still open
  // The length check keeps the subtraction below from wrapping. Returning the whole text on a
  // mismatch makes a failing test show what was reported.
  if (got.rfind(head, 0) != 0 || got.size() < head.size() + 2) return got;
  return got.substr(head.size(), got.size() - head.size() - 2);
}

struct RulesCase {
  const char* title;
  std::vector<Step> script;  // after the player exchange
  // Starts with a comma because the member follows ExtraData inside Raw.
  std::string rules;         // the Raw members after the information's
};
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.title; }

class SourceRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(SourceRules, FollowTheInformation) { EXPECT_EQ(rulesOf(GetParam().script), GetParam().rules); }

// An empty list means that the server answered with no rules, null that no usable answer came, and
// neither outcome fails the query. The announced count does not limit the list: a count of 1
// followed by three pairs gives three rules. Pairs are read to the end of the data, and one
// without its value is dropped. A second FF FF FF FF in front of the type is skipped, but the type
// behind it must still be 45.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceRules,
    ::testing::Values(
        RulesCase{"none", {receive(), send(rulesReply(0, {}))}, R"(,"Rules":[])"},
        RulesCase{"one_after_a_challenge",
                  {receive(), send(hex("FF FF FF FF 41 0A 0B 0C 0D")), receive(),
                   send(rulesReply(1, texts({"sv_gravity", "800"})))},
                  R"(,"Rules":[{"Name":"sv_gravity","Value":"800"}])"},
        RulesCase{"in_the_servers_order_whatever_the_count",
                  {receive(), send(rulesReply(1, texts({"z", "1", "a", "", "m", "x y"})))},
                  R"(,"Rules":[{"Name":"z","Value":"1"},{"Name":"a","Value":""},{"Name":"m","Value":"x y"}])"},
        RulesCase{"a_pair_cut_short_ends_them", {receive(), send(rulesReply(2, concat({texts({"a", "1"}), bytes("b")})))},
                  R"(,"Rules":[{"Name":"a","Value":"1"}])"},
        RulesCase{"a_second_header_in_front",
                  {receive(), send(concat({hex("FF FF FF FF"), rulesReply(1, texts({"a", "1"}))}))},
                  R"(,"Rules":[{"Name":"a","Value":"1"}])"},
        RulesCase{"split", {receive(), send(fragment(3, 2, 1, texts({"b", "2"}))),
                            send(fragment(3, 2, 0, rulesReply(2, texts({"a", "1"}))))},
                  R"(,"Rules":[{"Name":"a","Value":"1"},{"Name":"b","Value":"2"}])"},
        RulesCase{"no_reply", {}, R"(,"Rules":null)"},
        RulesCase{"no_count", {receive(), send(hex("FF FF FF FF 45 01"))}, R"(,"Rules":null)"},
        RulesCase{"another_type_after_a_second_header", {receive(), send(hex("FF FF FF FF FF FF FF FF 44 00"))},
                  R"(,"Rules":null)"},
        RulesCase{"compressed",
                  {receive(), send(concat({hex("FE FF FF FF 05 00 00 80 02 00 10 00 E8 03 00 00 FF FF FF FF"),
                                           rulesReply(0, {})})),
                   send(fragment(5, 2, 1, hex("00")))},
                  R"(,"Rules":null)"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(SourceRulesBounds, TheMostACountCanSay) {
  // 65,535 pairs of empty texts are 131,070 bytes: three fragments.
  const Bytes reply = rulesReply(65535, Bytes(2 * 65535, 0));
  std::vector<Step> script{receive()};
  // Leaves room for the 12 bytes of fragment header within the largest UDP datagram over IPv4,
  // 65507 bytes, and fits the fragment's 16-bit length field.
  const std::size_t piece = 60000;
  // Rounds up: (131077 + 59999) / 60000 is 3, two full pieces and one of 11077 bytes.
  const uint8_t total = static_cast<uint8_t>((reply.size() + piece - 1) / piece);
  for (uint8_t i = 0; i < total; ++i) {
    const auto from = reply.begin() + static_cast<long>(i * piece);
    script.push_back(send(fragment(9, total, i, Bytes(from, std::min(from + static_cast<long>(piece), reply.end())))));
  }
  const std::string rules = rulesOf(script);
  std::size_t count = 0;
  // Continuing one character after a match cannot count a rule twice, because the searched text
  // has its only opening brace at its start.
  for (std::size_t at = rules.find(R"({"Name":"","Value":""})"); at != std::string::npos;
       at = rules.find(R"({"Name":"","Value":""})", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 65535u);
  // Makes sure the count was taken from the rules member, since rulesOf returns the whole text
  // when the report is not as expected.
  EXPECT_EQ(rules.rfind(R"(,"Rules":[)", 0), 0u);
}

TEST(SourceRulesBounds, NotAskedForNoRequestGoesOutAndRawIsAsAlways) {
  // The third receive stands ready for a rules request, so the count of 2 below shows that none
  // was sent, not that the peer had stopped listening.
  PairedPeer peer(kUdp, {receive(), send(infoReply(texts({"v"}))), receive(), send(hex("FF FF FF FF 44 00")), receive()});
  EXPECT_EQ(reported(execute(registered<SourceQuery>(), peer, 300ms)), answer("null", R"("Version":"v",)" + kNoExtraData));
  EXPECT_EQ(peer.received().size(), 2u);

  PairedPeer asked(kUdp, {receive(), send(infoReply(texts({"v"}))), receive(), send(hex("FF FF FF FF 44 00")), receive()});
  (void)execute(registered<SourceQuery>(), asked, 300ms, {.Rules = true});
  const auto sent = asked.received();
  ASSERT_EQ(sent.size(), 3u);
  // The first rules request has FF in the place of the challenge, as the players request does.
  EXPECT_TRUE(sameBytes(kRulesRequest, sent[2]));
}

// An application finds the Source record whatever the run asked: the rules
// are a member of it, absent when not asked, null when not answered.
TEST(SourceRulesBounds, RawIsTheInformationRecordWithOrWithoutRules) {
  // Returns two layers of optional: the outer one is empty when rules were not asked for, the
  // inner one when they were asked for but not answered. The result is a copy, so it stays valid
  // after the temporary answer it was read from is gone.
  const auto rulesIn = [](const Result<Response>& answer) -> std::optional<SourceQuery_A2SRules> {
    const auto* info = answer.ok() ? std::get_if<SourceQuery_A2SInfo>(&answer.value().Raw) : nullptr;
    // An ASSERT cannot be used here because it returns nothing and the lambda has a result. The
    // failure is recorded and the next line avoids the null pointer.
    EXPECT_NE(info, nullptr);
    return info != nullptr ? info->Rules : std::nullopt;
  };
  const std::vector<Step> infoAndPlayers{receive(), send(infoReply(texts({"v"}))), receive(),
                                         send(hex("FF FF FF FF 44 00"))};
  PairedPeer plain(kUdp, infoAndPlayers);
  EXPECT_EQ(rulesIn(execute(registered<SourceQuery>(), plain, 300ms)), std::nullopt);

  auto answeredScript = infoAndPlayers;
  answeredScript.insert(answeredScript.end(), {receive(), send(rulesReply(1, texts({"sv_gravity", "800"})))});
  PairedPeer answered(kUdp, answeredScript);
  const auto rules = rulesIn(execute(registered<SourceQuery>(), answered, 300ms, {.Rules = true}));
  // Tests both layers, asked for and answered, before the list inside is used.
  ASSERT_TRUE(rules && *rules);
  ASSERT_EQ((*rules)->size(), 1u);
  EXPECT_EQ((*rules)->front().Name, "sv_gravity");
  EXPECT_EQ((*rules)->front().Value, "800");

  // This script ends after the players, so the rules request gets no answer and runs into the time
  // limit, which is shorter here to keep the wait small.
  PairedPeer silent(kUdp, infoAndPlayers);
  const auto unanswered = rulesIn(execute(registered<SourceQuery>(), silent, 100ms, {.Rules = true}));
  ASSERT_TRUE(unanswered);
  // Compares the inner layer: the outer one was just shown to hold a value, which is what
  // separates an unanswered request from one never made.
  EXPECT_EQ(*unanswered, std::nullopt);
}

}  // namespace
}  // namespace statprobe::internal
