// SPDX-License-Identifier: MIT
// The message of the day as players read it, for every answer that has one,
// and the status description read as the game reads it in the many-servers
// path only.
#include <gtest/gtest.h>

#include "internal/message_of_the_day.h"
#include "internal/protocols/minecraft_tcp.h"
#include "query.h"
#include "registry.h"
#include "statprobe/statprobe.h"
#include "support/detect_one.h"
#include "support/protocol_run.h"
#include "support/scripted_peer.h"

namespace statprobe {
namespace {

using namespace std::chrono_literals;
using namespace statprobe::testing;

// Records of the test's own, to show what the library refuses to build.
struct RecordWithMotd {
  std::string MOTD;
};
struct RecordWithDescription {
  std::string Description;
};
struct RecordWithMotdRead {
  std::string MOTD;
};
std::string MessageOfTheDay(const RecordWithMotdRead& raw) { return raw.MOTD; }

// A Raw record that carries a MOTD or a description without its overload
// fails statprobe.cpp's static_assert, so it does not compile.
static_assert(internal::kEveryMessageOfTheDayRead<RawRecord>);
static_assert(!internal::kEveryMessageOfTheDayRead<std::variant<std::monostate, MinecraftTCPRaw, RecordWithMotd>>);
static_assert(!internal::kEveryMessageOfTheDayRead<std::variant<RecordWithDescription>>);
static_assert(internal::kEveryMessageOfTheDayRead<std::variant<std::monostate, RecordWithMotdRead, GoldSrc_A2SInfo>>);

std::optional<std::string> motdOf(RawRecord raw) { return MessageOfTheDay(Detection{{"", {}, std::move(raw)}, "x"}); }

TEST(MessageOfTheDay, EveryAnswerThatHasOne) {
  MinecraftTCPRaw status;
  status.Description.Text = "\xC2\xA7" "aOnly the text";
  EXPECT_EQ(motdOf(status), "Only the text");  // read without the flattened description
  status.plainDescription = "Flattened";
  EXPECT_EQ(motdOf(status), "Flattened");
  MinecraftUDPRaw query;
  query.Hostname = "A \xC2\xA7lquery";
  EXPECT_EQ(motdOf(query), "A query");
  MinecraftBedrockRaw bedrock;
  bedrock.MOTD = "\xC2\xA7" "bLine one";
  bedrock.LevelName = "Line two";
  EXPECT_EQ(motdOf(bedrock), "Line one");
  MinecraftLegacyRaw legacy;
  legacy.MOTD = "Old \xC2\xA7" "4red";
  EXPECT_EQ(motdOf(legacy), "Old red");

  SourceQuery_A2SInfo sourceWithRules;
  sourceWithRules.Rules = SourceQuery_A2SRules{};
  GoldSrc_A2SInfo goldSrcWithRules;
  goldSrcWithRules.Rules = SourceQuery_A2SRules{};
  EXPECT_EQ(motdOf(SourceQuery_A2SInfo{}), std::nullopt);
  EXPECT_EQ(motdOf(sourceWithRules), std::nullopt);
  EXPECT_EQ(motdOf(GoldSrc_A2SInfo{}), std::nullopt);
  EXPECT_EQ(motdOf(goldSrcWithRules), std::nullopt);
  EXPECT_EQ(motdOf(std::monostate{}), std::nullopt);
}

// A formatting code is the section sign and the whole character after it,
// however many bytes that character takes; a byte that begins no valid
// character counts as one.
TEST(MessageOfTheDay, AFormattingCodeTakesTheWholeCharacterAfterTheSign) {
  const struct {
    std::string motd;
    std::string shown;
  } cases[] = {
      {"a\xC2\xA7\xC3\xA9" "b", "ab"},                // two bytes: é
      {"a\xC2\xA7\xE2\x82\xAC" "b", "ab"},           // three: €
      {"a\xC2\xA7\xF0\x9F\x98\x80" "b", "ab"},      // four: an emoji
      {"a\xC2\xA7\xC2\xA7" "cb", "acb"},            // a sign after a sign is its character
      {"a\xC2\xA7\xFF" "b", "ab"},                   // no character: one byte
      {"a\xC2\xA7\xC3" "b", "ab"},                   // a cut sequence: its lead byte alone
      {"\xC3\xA9\xC2\xA7" "l\xC3\xA9", "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    MinecraftLegacyRaw legacy;
    legacy.MOTD = c.motd;
    EXPECT_EQ(motdOf(legacy), c.shown) << c.motd;
    MinecraftBedrockRaw bedrock;
    bedrock.MOTD = c.motd;
    EXPECT_EQ(motdOf(bedrock), c.shown) << c.motd;
  }
}

const std::string kStringDescription =
    R"({"version":{"name":"1.8.9","protocol":47},"players":{"max":10,"online":1},"description":"\u00a76Old \u00a7lstyle"})";
const std::string kComponents =
    R"({"version":{"name":"1.21","protocol":767},"description":[{"text":"A "},{"text":"","extra":["new"," ",)"
    R"({"translate":"style"}]}]})";

// One detection of a status server, by DetectMany: the answer and its MOTD.
std::string many(const std::string& text) {
  ScriptedPeer peer(ScriptedPeer::Transport::Tcp, {receive(18), send(statusFrame(text))});
  ManyOptions options;
  options.Timeout = 1000ms;
  options.Protocols = {"minecraft_tcp"};
  const auto outcome = detectOne({.IP = "127.0.0.1", .Port = peer.port(), .Label = "t"}, options);
  EXPECT_TRUE(outcome.ok()) << outcome.error().text();
  if (!outcome.ok()) return {};
  const auto& detection = outcome.value().detection;
  if (!detection.ok()) return "error: " + detection.error().text();
  return detection.value().response.Name + " | " + MessageOfTheDay(detection.value()).value_or("(none)");
}

// The same by the single command's rules.
std::string single(const std::string& text) {
  ScriptedPeer peer(ScriptedPeer::Transport::Tcp, {receive(18), send(statusFrame(text))});
  const internal::Protocol* tcp[] = {&internal::registered<internal::MinecraftTCP>()};
  auto found = query({"", "127.0.0.1", peer.port(), 1000ms}, tcp);
  if (!found.ok()) return "error: " + found.error().text();
  return found.value().response.Name + " | " + MessageOfTheDay(found.value()).value_or("(none)");
}

TEST(MessageOfTheDay, ADescriptionOfAnyKindAnswersTheManyServersPathOnly) {
  EXPECT_EQ(many(kStringDescription), "1.8.9 | Old style");
  EXPECT_EQ(single(kStringDescription), "error: cannot decode a string into Description: object expected");
  EXPECT_EQ(many(kComponents), "1.21 | A new style");
  EXPECT_EQ(single(kComponents), "error: cannot decode an array into Description: object expected");
  const std::string object = R"({"version":{"name":"1.20"},"description":{"text":"\u00a7aOne","extra":[" two"]}})";
  EXPECT_EQ(many(object), "1.20 | One two");
  EXPECT_EQ(single(object), "1.20 | One two");
}

}  // namespace
}  // namespace statprobe
