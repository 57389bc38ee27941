// SPDX-License-Identifier: MIT
#include "internal/protocols/goldsrc.h"

#include <gtest/gtest.h>

#include "registry.h"
#include "support/hex.h"
#include "support/paired_peer.h"
#include "support/protocol_run.h"
#include "statprobe/statprobe.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Tests how GoldSrc replies are joined, parsed and reported, using replies built byte by byte. The
// split cases feed datagrams straight into the joining code, with no connection. The exchange
// tests play a script of receives and sends on a UDP peer and compare the outcome, flattened to
// one string, with the expected JSON or error text. The builders for replies and those for
// expected answers mirror each other, so a changed byte in one needs its value changed in the
// other.
constexpr auto kUdp = Transport::Udp;

// Lowest byte first, and bits beyond the width are dropped: little(123456, 4) gives 40 E2 01 00.
Bytes little(uint64_t value, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// A fragment in GoldSrc's form: index in the high nibble, count in the low.
Bytes fragment(uint32_t id, uint8_t index, uint8_t count, const Bytes& payload) {
  // The shift binds tighter than the or, so index 2 of count 3 becomes 0x23. Both must stay within
  // 15: a larger count would spill into the index, and a larger index would lose its high bits in
  // the cast.
  return concat({hex("FE FF FF FF"), little(id, 4), Bytes{static_cast<uint8_t>(index << 4 | count)}, payload});
}

// --- the split form, one datagram at a time ------------------------------------

// What a set of datagrams makes: "more" while it waits, the joined
// response's rest as hex, or "error: " and the message.
std::string assembled(const std::vector<Bytes>& datagrams) {
  GoldSrcSplitResponse set;
  for (const Bytes& datagram : datagrams) {
    auto added = set.Add(Packet(datagram));
    if (!added.ok()) return "error: " + added.error().text();
    // The first datagram that completes the set ends the loop, so later ones in a case would go
    // unread. Errors from adding and from joining get the same prefix, so a case does not tell
    // which of the two refused it.
    if (added.value()) {
      auto joined = set.Join();
      if (!joined.ok()) return "error: " + joined.error().text();
      // The rest starts at the type byte: the four FF bytes that open the joined response are
      // already consumed, which is why the expected texts begin with 44.
      return toHex(joined.value().ReadRest());
    }
  }
  return "more";
}

// The start of a whole response: four FF bytes and the type. Only fragment 0 carries it; the
// others continue the bytes with no header of their own beyond the fragment's.
const Bytes kHead = hex("FF FF FF FF 44");

struct SplitCase {
  const char* title;
  std::vector<Bytes> datagrams;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the title in place of the case's
// raw contents.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.title; }

class GoldSrcSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GoldSrcSplit, Assembles) { EXPECT_EQ(assembled(GetParam().datagrams), GetParam().expected); }

// Valid indexes run from 0 to count - 1, so index 2 of 2 is malformed. A different id is merely
// skipped, while a different count under the same id is an error. A bad fragment fails the set
// even after good ones were taken, as when index 15 of 2 follows index 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoldSrcSplit,
    ::testing::Values(
        SplitCase{"one_of_one", {fragment(5, 0, 1, concat({kHead, hex("01")}))}, "44 01"},
        SplitCase{"in_any_order",
                  {fragment(5, 2, 3, hex("03")), fragment(5, 0, 3, kHead), fragment(5, 1, 3, hex("02"))},
                  "44 02 03"},
        SplitCase{"a_repeat_counts_once",
                  {fragment(5, 0, 2, kHead), fragment(5, 0, 2, kHead), fragment(5, 1, 2, hex("02"))}, "44 02"},
        SplitCase{"another_response_is_left_aside",
                  {fragment(5, 0, 2, kHead), fragment(6, 1, 2, hex("EE")), fragment(5, 1, 2, hex("02"))}, "44 02"},
        SplitCase{"a_missing_fragment_keeps_it_waiting", {fragment(5, 0, 3, kHead), fragment(5, 2, 3, hex("03"))},
                  "more"},
        SplitCase{"the_most_a_count_can_say_and_one_missing",
                  [] {
                    // Fifteen is the largest count a nibble holds. Indexes 0 to 13 arrive and 13
                    // comes twice, so index 14 is still missing; code that counted datagrams
                    // rather than distinct indexes would wrongly finish here.
                    std::vector<Bytes> fifteen{fragment(5, 0, 15, kHead)};
                    for (uint8_t i = 1; i < 14; ++i) fifteen.push_back(fragment(5, i, 15, hex("00")));
                    fifteen.push_back(fragment(5, 13, 15, hex("00")));  // 15 datagrams, 14 fragments
                    return fifteen;
                  }(),
                  "more"},
        SplitCase{"count_zero", {fragment(5, 0, 0, kHead)}, "error: split packet response was malformed"},
        SplitCase{"index_at_the_count", {fragment(5, 2, 2, kHead)}, "error: split packet response was malformed"},
        SplitCase{"index_past_the_count", {fragment(5, 0, 2, kHead), fragment(5, 15, 2, hex("02"))},
                  "error: split packet response was malformed"},
        SplitCase{"count_changes", {fragment(5, 0, 2, kHead), fragment(5, 1, 3, hex("02"))},
                  "error: split packet response was malformed"},
        SplitCase{"no_payload", {fragment(5, 0, 2, {})}, "error: split packet response was malformed"},
        SplitCase{"cut_in_its_header", {hex("FE FF FF FF 05 00 00")}, "error: split packet response was malformed"},
        SplitCase{"joined_without_a_header", {fragment(5, 0, 1, hex("FF FF FF 44"))},
                  "error: split packet response was malformed"},
        SplitCase{"a_whole_datagram_inside_the_set", {fragment(5, 0, 2, kHead), concat({hex("FF FF FF FF"), kHead})},
                  "error: received packet isn't part of split response"}),
    [](const auto& param) { return std::string(param.param.title); });

// --- the exchange ------------------------------------------------------------

const Bytes kInfoRequest = concat({hex("FF FF FF FF 54"), bytes("Source Engine Query"), hex("00")});

// The mod bytes must include their leading flag. The final 01 02 come after them and are read as
// VAC 1 and Bots 2, so a mod block read at the wrong length shows up as wrong values there.
Bytes obsoleteInfo(const Bytes& mod) {
  return concat({hex("FF FF FF FF 6D"), texts({"127.0.0.1:27015", "A GoldSrc server", "crossfire", "valve", "Half-Life"}),
                 hex("05 10 2F 64 6C 00"), mod, hex("01 02")});
}
// A zero flag with no mod fields after it; the answer still carries a ModInfo object, filled with
// empty and zero values.
const Bytes kNoMod = hex("00");

// Ends right after the version, with no extra data flag, so the answer has EDF 0 and empty
// ExtraData. The byte 30 after the type is protocol 48, and 03 14 are 3 players of 20.
Bytes standardInfo() {
  return concat({hex("FF FF FF FF 49 30"), texts({"A CS server", "de_dust2", "cstrike", "Counter-Strike"}),
                 little(10, 2), hex("03 14 00 64 6C 00 01"), texts({"1.1.2.7"})});
}

// After the name and its zero come a four-byte 7 and the float 1.0 (00 00 80 3F). Only the name
// reaches the expected answers, but the parser must step over the other eight bytes to find the
// next player.
Bytes player(uint8_t index, std::string_view name) {
  return concat({Bytes{index}, bytes(name), Bytes{0}, little(7, 4), hex("00 00 80 3F")});
}

// The peer lives only for this call, so a test that inspects the requests sent has to build its
// own.
std::string run(std::vector<Step> script, const ExecuteOptions& options = {}) {
  PairedPeer peer(kUdp, std::move(script));
  return reported(execute(registered<GoldSrc>(), peer, 300ms, options));
}

// The decimal forms of obsoleteInfo's bytes 05 10 2F 64 6C 00. The trailing comma matters: the mod
// members are appended directly after it.
constexpr const char* kObsoleteMembers =
    R"("Address":"127.0.0.1:27015","Name":"A GoldSrc server","Map":"crossfire","Folder":"valve","Game":"Half-Life",)"
    R"("Players":5,"MaxPlayers":16,"Protocol":47,"ServerType":100,"Environment":108,"Visibility":0,)";

// The arguments are spliced in as raw JSON: names is null or an array, mod has no comma at either
// end, and rules, when given, must begin with one.
std::string obsoleteAnswer(const std::string& names, const std::string& mod, const std::string& rules = "") {
  return R"({"Protocol":"","Name":"A GoldSrc server","Players":{"Current":5,"Max":16,"Names":)" + names +
         R"(},"Raw":{)" + kObsoleteMembers + mod + R"(,"VAC":1,"Bots":2)" + rules + "}}";
}
constexpr const char* kNoModMembers =
    R"("Mod":0,"ModInfo":{"Link":"","DownloadLink":"","Version":0,"Size":0,"Type":0,"DLL":0})";

TEST(GoldSrcInformation, TheObsoleteReplyWithAndWithoutItsModFields) {
  // A players reply that counts zero players gives null for the names, not an empty array.
  EXPECT_EQ(run({receive(), send(obsoleteInfo(kNoMod)), receive(), send(hex("FF FF FF FF 44 00"))}),
            obsoleteAnswer("null", kNoModMembers));
  // Flag, two links, a zero byte that the answer does not show, version 2, size 123456, then type
  // 1 and DLL 0.
  const Bytes mod = concat({hex("01"), texts({"http://mod.example", "http://dl.example"}), hex("00"), little(2, 4),
                            little(123456, 4), hex("01 00")});
  // The script ends at the players request with no reply to it, and the information is still
  // reported, with null names.
  EXPECT_EQ(run({receive(), send(obsoleteInfo(mod)), receive()}),
            obsoleteAnswer("null", R"("Mod":1,"ModInfo":{"Link":"http://mod.example","DownloadLink":"http://dl.example",)"
                                   R"("Version":2,"Size":123456,"Type":1,"DLL":0})"));
}

TEST(GoldSrcInformation, EveryTruncationOfTheObsoleteReplyIsInvalid) {
  const Bytes mod = concat({hex("01"), texts({"l", "d"}), hex("00"), little(2, 4), little(3, 4), hex("01 00")});
  for (const Bytes& whole : {obsoleteInfo(kNoMod), obsoleteInfo(mod)}) {
    // The parser takes over after the header and type, so the cut starts at 5, an empty packet,
    // and stops one byte short of the whole. Even a reply lacking just its last byte, the bot
    // count, must be refused.
    for (std::size_t size = 5; size < whole.size(); ++size) {
      Packet reply(Bytes(whole.begin() + 5, whole.begin() + static_cast<long>(size)));
      const auto parsed = parseGoldSrcInfo(reply);
      ASSERT_FALSE(parsed.ok()) << size;
      EXPECT_EQ(parsed.error().text(), "received packet is invalid");
    }
  }
}

TEST(GoldSrcInformation, TheStandardReplyIsReadAsSourcesAndTheSecondReplyIsLeftBehind) {
  const std::string standard =
      R"({"Protocol":"","Name":"A CS server","Players":{"Current":3,"Max":20,"Names":["a"]},"Raw":{"Protocol":48,)"
      R"("Name":"A CS server","Map":"de_dust2","Folder":"cstrike","Game":"Counter-Strike","ID":10,"Players":3,)"
      R"("MaxPlayers":20,"Bots":0,"ServerType":100,"Environment":108,"Visibility":0,"VAC":1,"Version":"1.1.2.7",)"
      R"("EDF":0,"ExtraData":{"Port":0,"SteamID":0,"SourceTVPort":0,"SourceTVName":"","Keywords":"","GameID":0}}})";
  // One player is listed although the information says 3: Current comes from the information reply
  // and Names from this one.
  const Bytes players = concat({hex("FF FF FF FF 44 01"), player(0, "a")});
  EXPECT_EQ(run({receive(), send(standardInfo()), receive(), send(players)}), standard);
  // Both replies, the obsolete one first: the first is the answer, and the
  // second, arriving while the players are awaited, is left behind.
  EXPECT_EQ(run({receive(), send(obsoleteInfo(kNoMod)), send(standardInfo()), receive(), send(players)}),
            obsoleteAnswer(R"(["a"])", kNoModMembers));
}

TEST(GoldSrcExchange, ChallengesAndSplitPlayersInGoldSrcForm) {
  const Bytes players = concat({hex("FF FF FF FF 44 02"), player(0, "Alice"), player(1, "Bob")});
  // Twelve bytes are the header, type, count, index and "Alice", so the cut falls just before the
  // zero that ends the name. The fragments are sent second first, so the list parses only if they
  // are joined by index.
  const Bytes first(players.begin(), players.begin() + 12);
  const Bytes second(players.begin() + 12, players.end());
  PairedPeer peer(kUdp, {receive(), send(hex("FF FF FF FF 41 01 02 03 04")), receive(), send(obsoleteInfo(kNoMod)),
                         receive(), send(hex("FF FF FF FF 41 05 06 07 08")), receive(),
                         send(fragment(9, 1, 2, second)), send(fragment(9, 0, 2, first))});
  EXPECT_EQ(reported(execute(registered<GoldSrc>(), peer, 300ms)),
            obsoleteAnswer(R"(["Alice","Bob"])", kNoModMembers));
  const auto sent = peer.received();
  // Two requests, each repeated once with its challenge. The information request gets the four
  // challenge bytes appended; the players request carries them right after its type 55. Stopping
  // here on a wrong count keeps the indexing below in range.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sameBytes(concat({kInfoRequest, hex("01 02 03 04")}), sent[1]));
  EXPECT_TRUE(sameBytes(hex("FF FF FF FF 55 05 06 07 08"), sent[3]));
}

TEST(GoldSrcExchange, ASetThatNeverCompletesEndsAtItsDeadline) {
  // Fifteen fragments, the most a count can name, one of them twice; and
  // an endless repeat of one fragment: neither is refused, both time out.
  std::vector<Step> fifteen{receive(), send(standardInfo()), receive()};
  fifteen.push_back(send(fragment(9, 0, 15, hex("FF FF FF FF 44 00"))));
  // Indexes 1 to 13; with 0 before them and 13 repeated after, index 14 never arrives.
  for (uint8_t i = 1; i < 14; ++i) fifteen.push_back(send(fragment(9, i, 15, hex("00"))));
  fifteen.push_back(send(fragment(9, 13, 15, hex("00"))));
  std::vector<Step> repeated{receive(), send(standardInfo()), receive()};
  // Index 1 of 2 is never sent, so no number of repeats can complete the set.
  for (int i = 0; i < 200; ++i) repeated.push_back(send(fragment(9, 0, 2, hex("FF FF FF FF 44 00"))));
  for (auto* script : {&fifteen, &repeated}) {
    PairedPeer peer(kUdp, *script);
    // Drives the requests directly because a full run hides a failed player list behind null
    // names, and the timeout would not be seen. The information request must go first: the script
    // answers it before it sends any fragment.
    BlockingConnection& helper = peer.connect(300ms);
    (void)helper.run(a2sRequest(helper.helper(), kSourceInfoRequest, std::array<uint8_t, 1>{0x49}, true, kGoldSrcDialect));
    const uint8_t players[] = {kA2SPlayersType};
    auto reply = helper.run(a2sRequest(helper.helper(), kSourcePlayersRequest, players, true, kGoldSrcDialect));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), withPort("read udp 127.0.0.1:PORT: i/o timeout", peer.port()));
  }
}

TEST(GoldSrcExchange, RulesInGoldSrcFormWhenAsked) {
  const Bytes rules = concat({hex("FF FF FF FF 45 02 00"), texts({"mp_timelimit", "20", "sv_gravity", "800"})});
  // Seven bytes of header, type and two-byte count, then "mp_": the cut falls inside the first
  // rule's name.
  const Bytes first(rules.begin(), rules.begin() + 10);
  const Bytes second(rules.begin() + 10, rules.end());
  // Rules are the third exchange, after information and players, so the script needs a players
  // reply before the rules fragments.
  EXPECT_EQ(run({receive(), send(obsoleteInfo(kNoMod)), receive(), send(hex("FF FF FF FF 44 00")), receive(),
                 send(fragment(4, 0, 2, first)), send(fragment(4, 1, 2, second))},
                {.Rules = true}),
            obsoleteAnswer("null", kNoModMembers,
                           R"(,"Rules":[{"Name":"mp_timelimit","Value":"20"},{"Name":"sv_gravity","Value":"800"}])"));
}

// Unlike a missing player list, a bad information reply leaves nothing to report. The three are a
// type that belongs to players (0x44 is 68), a reply cut after its first text, and a fragment
// whose count is zero.
TEST(GoldSrcExchange, FailuresOfTheInformationEndTheAttempt) {
  EXPECT_EQ(run({receive(), send(hex("FF FF FF FF 44 00"))}), "error: unable to handle unknown response type 68");
  EXPECT_EQ(run({receive(), send(concat({hex("FF FF FF FF 6D"), texts({"a"})}))}), "error: received packet is invalid");
  EXPECT_EQ(run({receive(), send(fragment(1, 0, 0, hex("FF FF FF FF 6D")))}), "error: split packet response was malformed");
}

}  // namespace
}  // namespace statprobe::internal
