// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/output.h"
#include "batch_support.h"
#include "statprobe/report.h"

namespace statprobe::batch {
namespace {

using namespace std::chrono_literals;

// Checks the text written for batch results, as JSON lines and as Prometheus metrics. answered and
// failed build Outcome values by hand, so no server is contacted. The JSON tests compare the line
// returned for one outcome. The Prometheus tests add outcomes to a PrometheusWriter and then call
// finish, which writes the complete text to a StringOutput; nothing can be compared before that
// call. Where promtool is installed, it checks several of these texts as well.
class StringOutput final : public Output {
 public:
  // Appends, so a text written in several pieces is collected as one. It reports success each
  // time, so a failing finish cannot be due to the output.
  Result<void> write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  std::string text_;
};

// The label is what the tests expect as the printed target; address and port are fixed filler. Raw
// and elapsed keep their defaults, so a test that needs a version, a message of the day or a
// duration sets it afterwards.
Outcome answered(std::string label, std::string name, int64_t online, Duration latency) {
  Outcome outcome;
  outcome.target = Target{"127.0.0.1", 25565, std::move(label)};
  Response response;
  response.Name = std::move(name);
  response.Players.Current = online;
  response.Players.Max = 20;
  outcome.detection = Detection{response, "minecraft_tcp"};
  outcome.latency = latency;
  return outcome;
}

// The error is given no kind, which is printed as "other". Tests that need another kind replace
// detection.
Outcome failed(std::string label, std::string error) {
  Outcome outcome;
  outcome.target = Target{"127.0.0.1", 1, std::move(label)};
  outcome.detection = Error(std::move(error));
  return outcome;
}

TEST(BatchJson, StringsAreEscapedExactlyAsTheReportEscapesThem) {
  // The length 8 is needed because a string built from a plain literal would end at the zero byte.
  // The later texts are malformed UTF-8: stray and cut-off bytes, a surrogate, an overlong form
  // and a code point above U+10FFFF.
  const std::string texts[] = {
      "plain",  "\"quoted\" \\ back", "<b>&amp;</b>",         std::string("nul\0byte", 8),
      "\x01\x1f\x7f", "\n\r\t\b\f",     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xff\xfe\xc3",
      "\xe2\x80\xa8\xe2\x80\xa9",       "\xed\xa0\x80 surrogate", "\xc0\xaf overlong", "\xf4\x90\x80\x80 too big",
  };
  for (const std::string& text : texts) {
    // The report's own encoder supplies the expected text, with the string under test in the place
    // of the protocol.
    const auto report = encodeJson(results{text, {}});
    ASSERT_TRUE(report.ok());
    const std::string& whole = report.value();
    // The 12 skipped characters are the opening brace, the quoted word Protocol and its colon.
    // What remains up to the Name member is the string with its quotes, which appendJsonString
    // must write too.
    const std::string expected = whole.substr(12, whole.find(",\"Name\":") - 12);
    std::string mine;
    appendJsonString(mine, text);
    EXPECT_EQ(mine, expected);
  }
}

TEST(BatchJson, AnAnswerIsTargetThenTheReportsMembersThenLatency) {
  const Outcome outcome = answered("host:1 <&>", "A \"name\"", 3, 12'345'678ns);
  const auto report = encodeJson(results{"minecraft_tcp", outcome.detection.value().response});
  // Drops the outer braces so that the report's members can be set between Target and MOTD.
  const std::string members = report.value().substr(1, report.value().size() - 2);
  EXPECT_EQ(jsonLine(outcome),
            "{\"Target\":\"host:1 \\u003c\\u0026\\u003e\"," + members + ",\"MOTD\":null,\"Version\":null,\"Latency\":12.345678}\n");
  // Spells the start of the line out in full. The check above takes its members from encodeJson,
  // so a change there would alter both sides and pass.
  EXPECT_EQ(jsonLine(outcome).rfind(
                "{\"Target\":\"host:1 \\u003c\\u0026\\u003e\",\"Protocol\":\"minecraft_tcp\",\"Name\":\"A \\\"name\\\"\","
                "\"Players\":{\"Current\":3,\"Max\":20,\"Names\":null},\"Raw\":null,",
                0),
            0u);
}

TEST(BatchJson, FailuresAndInvalidLinesAreTargetAndError) {
  EXPECT_EQ(jsonLine(failed("127.0.0.1:1", "read udp 127.0.0.1:1: connection refused")),
            "{\"Target\":\"127.0.0.1:1\",\"Error\":\"read udp 127.0.0.1:1: connection refused\",\"ErrorKind\":\"other\"}\n");
  EXPECT_EQ(jsonInvalidLine("\xff:0", "invalid target: port \"0\" is not a decimal number from 1 to 65535"),
            "{\"Target\":\"\\ufffd:0\",\"Error\":\"invalid target: port \\\"0\\\" is not a decimal number from 1 to "
            "65535\",\"ErrorKind\":\"invalid\"}\n");
}

TEST(BatchJson, VersionFollowsTheMotdAndEveryErrorHasItsKind) {
  Outcome outcome = answered("a:1", "Paper 1.20.4", 3, 1ms);
  MinecraftTCPRaw raw;
  raw.Version.Name = "Paper 1.20.4";
  // The literal is split because a is a hexadecimal digit and would be read as part of the escape
  // before it. The section sign and the letter after it are a formatting code, which the MOTD
  // leaves out.
  raw.Description.Text = "\xc2\xa7" "aHello";
  outcome.detection.value().response.Raw = raw;
  const std::string line = jsonLine(outcome);
  EXPECT_NE(line.find(",\"MOTD\":\"Hello\",\"Version\":\"Paper 1.20.4\",\"Latency\":1}\n"), std::string::npos) << line;

  Outcome down = failed("b:2", "read udp 127.0.0.1:2: i/o timeout");
  // The text speaks of a timeout but the kind is Decode, so the expected ErrorKind can come only
  // from the kind and not from the wording.
  down.detection = Error("read udp 127.0.0.1:2: i/o timeout", ErrorKind::Decode);
  // Attempts are printed in the order stored, each with its own latency, error and kind. An
  // outcome that has none gets no Attempts member, as in the failure test above.
  down.attempts = {{"minecraft_udp", 2ms, Error("read udp 127.0.0.1:2: i/o timeout", ErrorKind::Timeout)},
                   {"minecraft_tcp", 1ms, Error("received something else than a status response", ErrorKind::Decode)}};
  EXPECT_EQ(jsonLine(down),
            "{\"Target\":\"b:2\",\"Error\":\"read udp 127.0.0.1:2: i/o timeout\",\"ErrorKind\":\"decode\","
            "\"Attempts\":[{\"Protocol\":\"minecraft_udp\",\"Latency\":2,\"Error\":\"read udp 127.0.0.1:2: i/o "
            "timeout\",\"ErrorKind\":\"timeout\"},{\"Protocol\":\"minecraft_tcp\",\"Latency\":1,\"Error\":"
            "\"received something else than a status response\",\"ErrorKind\":\"decode\"}]}\n");
}

TEST(BatchJson, VersionIsEachProtocolsVersionTextOrNull) {
  MinecraftUDPRaw udp;
  udp.Version = "1.20.4";
  SourceQuery_A2SInfo source;
  source.Version = "1.0.0.0";
  MinecraftBedrockRaw bedrock;
  bedrock.Version = "1.21.50";
  MinecraftLegacyRaw legacy;  // before 1.4: no version
  GoldSrc_A2SInfo goldsrc;
  goldsrc.ModInfo.Version = 7;  // the mod's, not the server's
  // A missing version is nullopt, not an empty string. std::monostate stands for a response
  // without a Raw record.
  const struct {
    RawRecord raw;
    std::optional<std::string_view> version;
  } cases[] = {{udp, "1.20.4"}, {source, "1.0.0.0"}, {bedrock, "1.21.50"},
               {legacy, std::nullopt}, {goldsrc, std::nullopt}, {std::monostate{}, std::nullopt}};
  for (const auto& c : cases) {
    Response response;
    response.Raw = c.raw;
    // The variant's index is printed on failure to tell which case it was.
    EXPECT_EQ(response.Version(), c.version) << c.raw.index();
  }
}

TEST(BatchNumbers, DurationsAreExactDecimalsWithoutTrailingZeros) {
  // Nanoseconds are kept to the last digit: 3'000'000'001 of them are 3000.000001 milliseconds or
  // 3.000000001 seconds. A negative duration is written as 0.
  const struct {
    Duration duration;
    std::string milliseconds;
    std::string seconds;
  } cases[] = {
      {0ns, "0", "0"},
      {1ns, "0.000001", "0.000000001"},
      {1ms, "1", "0.001"},
      {12'500'000ns, "12.5", "0.0125"},
      {2s, "2000", "2"},
      {3'000'000'001ns, "3000.000001", "3.000000001"},
      {-5ns, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(millisecondsText(c.duration), c.milliseconds);
    EXPECT_EQ(secondsText(c.duration), c.seconds);
  }
}

TEST(BatchPrometheus, LabelValuesEscapeBackslashQuoteAndLineFeedAndMendUtf8) {
  // The fifth value holds a quote, a brace and a line feed that would end its sample and begin
  // another one if written raw; escaped, it stays inside a single label. Valid UTF-8 passes
  // unchanged, and the two malformed bytes of the last value become one U+FFFD each.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\"} 1\nstatprobe_up{target=\"forged\"} 1", "\\\"} 1\\nstatprobe_up{target=\\\"forged\\\"} 1"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff\xc3", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLabelValue(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

TEST(BatchPrometheus, LabelValuesReplaceControlBytesTheFormatCannotEscape) {
  // Of the control bytes only the line feed has an escape, so tab, carriage return and 0x7f are
  // replaced along with the others. The last case shows that 0x7e, just below 0x7f, is kept.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {std::string("nul\0byte", 8), "nul\xef\xbf\xbd" "byte"},
      {"esc\x1b[31mred", "esc\xef\xbf\xbd[31mred"},
      {"bell\a cr\r tab\t del\x7f", "bell\xef\xbf\xbd cr\xef\xbf\xbd tab\xef\xbf\xbd del\xef\xbf\xbd"},
      {"\x01\x1f", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"feed\nstays", "feed\\nstays"},
      {"\x80\x7e", "\xef\xbf\xbd~"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLabelValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

// promtool is installed by the setup script; without it only the exact texts are checked.
void expectCleanMetrics(const std::string& text) {
  if (!testing::haveTool("promtool")) return;
  EXPECT_EQ(testing::promtoolProblems(text), "");
}

// Repeats pieces of several bytes, which the string constructor taking a count and a character
// cannot do.
std::string times(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(BatchPrometheus, LabelValuesAreCutToTheirBoundOnACharacterAndMarked) {
  const std::string e = "\xc3\xa9", mark = "\xe2\x80\xa6", fffd = "\xef\xbf\xbd";
  // The bound is 256 bytes including the three-byte mark, leaving 253 for text once something is
  // cut. 257 letters become 253 and the mark. With the two-byte character, 1 + 127 * 2 = 255 bytes
  // still fit. For U+FFFD, 84 * 3 + 3 = 255 fits, whereas 85 would need 258.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(253, 'a') + mark},
      {"a" + times(e, 127), "a" + times(e, 127)},
      // A cut never splits a character: 253 bytes are "a" and 126 of them.
      {"a" + times(e, 128), "a" + times(e, 126) + mark},
      // The bound is of the value as stored: escapes do not count, U+FFFD does.
      {std::string(256, '"'), times("\\\"", 256)},
      {std::string(24'000'000, '\xff'), times(fffd, 84) + mark},
      {std::string(300, '\x01'), times(fffd, 84) + mark},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLabelValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value.size();
  }
  const std::string target = "t:1";
  PrometheusWriter writer;
  // Each byte of this name would grow to three as U+FFFD, about 25 million bytes in all. The size
  // check below shows that the bound holds in the finished text too.
  ASSERT_TRUE(writer.add(answered(target, std::string(8'300'000, '\xff'), 1, 1ms)).ok());
  StringOutput out;
  ASSERT_TRUE(writer.finish(out).ok());
  EXPECT_NE(out.text_.find("statprobe_name_info{target=\"t:1\",name=\"" + times(fffd, 84) + mark + "\"} 1\n"),
            std::string::npos);
  EXPECT_LT(out.text_.size(), 8u * 1024);
  expectCleanMetrics(out.text_);
}

const char kHeads[] =
    "# HELP probe_success Whether the target answered a status query (1) or not (0).\n"
    "# TYPE probe_success gauge\n";

// elapsed and latency feed different metrics: elapsed is the probe duration, latency the time of
// the winning attempt. For a:1 below they are 0.002 and 0.0015 seconds.
Outcome withElapsed(Outcome outcome, Duration elapsed) {
  outcome.elapsed = elapsed;
  return outcome;
}

TEST(BatchPrometheus, SamplesInCompletionOrderAreGroupedPerMetric) {
  PrometheusWriter writer;
  Outcome second = answered("c:3", "Third", 0, 2s);
  MinecraftUDPRaw raw;
  raw.Hostname = "\xc2\xa7" "aThird";
  raw.Version = "1.20.4";
  second.detection.value().response.Raw = raw;
  // answered fills in minecraft_tcp, so the protocol is changed to go with the UDP record.
  second.detection.value().protocol = "minecraft_udp";
  Outcome timedOut = failed("b:2", "read udp b:2: i/o timeout");
  timedOut.detection = Error("read udp b:2: i/o timeout", ErrorKind::Timeout);
  ASSERT_TRUE(writer.add(withElapsed(answered("a:1", "First \"one\"\n", 3, 1500us), 2ms)).ok());
  // An invalid line counts as a failed probe with duration 0 and reason invalid, and also raises
  // statprobe_invalid_lines.
  ASSERT_TRUE(writer.addInvalid("bad:0").ok());
  ASSERT_TRUE(writer.add(withElapsed(timedOut, 250ms)).ok());
  ASSERT_TRUE(writer.add(withElapsed(second, 2500ms)).ok());
  StringOutput out;
  ASSERT_TRUE(writer.finish(out).ok());
  // The text format wants the lines of a metric together, so samples are regrouped by metric, and
  // within each metric they keep the order of the add calls. Failed targets have no info, name,
  // player or latency samples, but an answer with zero players does get its sample. An unknown
  // version gives an empty label value, not a missing label.
  EXPECT_EQ(out.text_,
            std::string(kHeads) +
                "probe_success{target=\"a:1\"} 1\n"
                "probe_success{target=\"bad:0\"} 0\n"
                "probe_success{target=\"b:2\"} 0\n"
                "probe_success{target=\"c:3\"} 1\n"
                "# HELP probe_duration_seconds How long the probe took.\n"
                "# TYPE probe_duration_seconds gauge\n"
                "probe_duration_seconds{target=\"a:1\"} 0.002\n"
                "probe_duration_seconds{target=\"bad:0\"} 0\n"
                "probe_duration_seconds{target=\"b:2\"} 0.25\n"
                "probe_duration_seconds{target=\"c:3\"} 2.5\n"
                "# HELP statprobe_failure Why the probe failed, as a class: decode, refused, network, timeout, lookup, "
                "local, invalid or other; always 1, failed probes only.\n"
                "# TYPE statprobe_failure gauge\n"
                "statprobe_failure{target=\"bad:0\",reason=\"invalid\"} 1\n"
                "statprobe_failure{target=\"b:2\",reason=\"timeout\"} 1\n"
                "# HELP statprobe_info The answering protocol and the server's version; always 1.\n"
                "# TYPE statprobe_info gauge\n"
                "statprobe_info{target=\"a:1\",protocol=\"minecraft_tcp\",version=\"\"} 1\n"
                "statprobe_info{target=\"c:3\",protocol=\"minecraft_udp\",version=\"1.20.4\"} 1\n"
                "# HELP statprobe_name_info The server's message of the day, or its name where it has none; always "
                "1.\n"
                "# TYPE statprobe_name_info gauge\n"
                "statprobe_name_info{target=\"a:1\",name=\"First \\\"one\\\"\\n\"} 1\n"
                "statprobe_name_info{target=\"c:3\",name=\"Third\"} 1\n"
                "# HELP statprobe_players_online Players online, as the server reports them.\n"
                "# TYPE statprobe_players_online gauge\n"
                "statprobe_players_online{target=\"a:1\"} 3\n"
                "statprobe_players_online{target=\"c:3\"} 0\n"
                "# HELP statprobe_players_max Player slots, as the server reports them.\n"
                "# TYPE statprobe_players_max gauge\n"
                "statprobe_players_max{target=\"a:1\"} 20\n"
                "statprobe_players_max{target=\"c:3\"} 20\n"
                "# HELP statprobe_latency_seconds Time of the winning attempt from its dial to its last reply.\n"
                "# TYPE statprobe_latency_seconds gauge\n"
                "statprobe_latency_seconds{target=\"a:1\"} 0.0015\n"
                "statprobe_latency_seconds{target=\"c:3\"} 2\n"
                "# HELP statprobe_invalid_lines Input lines that were not valid targets.\n"
                "# TYPE statprobe_invalid_lines gauge\n"
                "statprobe_invalid_lines 1\n");
  expectCleanMetrics(out.text_);
}

TEST(BatchPrometheus, ManySamplesGoThroughTemporaryFilesInTheSameOrder) {
  // Well past the in-memory share, so samples are spilled more than once.
  constexpr int kTargets = 20'000;
  PrometheusWriter writer;
  std::string up, online;
  // Every third target fails, starting with the first. up collects a line for each target and
  // online only for those that answered, so the two metrics have different lengths and both must
  // keep their order.
  for (int i = 0; i < kTargets; ++i) {
    const std::string label = "server-" + std::to_string(i) + ".test:" + std::to_string(1 + i % 60000);
    if (i % 3 == 0) {
      ASSERT_TRUE(writer.add(failed(label, "no")).ok());
      up += "probe_success{target=\"" + label + "\"} 0\n";
    } else {
      ASSERT_TRUE(writer.add(answered(label, std::string(40, 'n'), i, 1ms)).ok());
      up += "probe_success{target=\"" + label + "\"} 1\n";
      online += "statprobe_players_online{target=\"" + label + "\"} " + std::to_string(i) + "\n";
    }
  }
  StringOutput out;
  ASSERT_TRUE(writer.finish(out).ok());
  // Position 0 and the next heading enclose the samples on both sides, so a lost, doubled or
  // misplaced one makes the search fail.
  EXPECT_EQ(out.text_.find(std::string(kHeads) + up + "# HELP probe_duration_seconds "), 0u);
  EXPECT_NE(out.text_.find("# TYPE statprobe_players_online gauge\n" + online + "# HELP statprobe_players_max "),
            std::string::npos);
  expectCleanMetrics(out.text_);
}

TEST(BatchPrometheus, NoTargetsIsStillAValidText) {
  PrometheusWriter writer;
  StringOutput out;
  ASSERT_TRUE(writer.finish(out).ok());
  // The count is written even when it is zero. The leading line feed makes the match start at the
  // beginning of a line.
  EXPECT_NE(out.text_.find("\nstatprobe_invalid_lines 0\n"), std::string::npos);
  expectCleanMetrics(out.text_);
}

TEST(BatchPrometheus, ATargetIsSeenOnce) {
  PrometheusWriter writer;
  // seen also records what it is asked about, so the same call answers differently the second
  // time. Case counts: A:1 is another target.
  EXPECT_FALSE(writer.seen("a:1"));
  EXPECT_TRUE(writer.seen("a:1"));
  EXPECT_FALSE(writer.seen("A:1"));
}

}  // namespace
}  // namespace statprobe::batch
