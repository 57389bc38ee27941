// SPDX-License-Identifier: MIT
// What statprobe-exporter tells about its probes, in-process: a probe's
// log and its bounds, the logfmt lines, the status page's escaping and the
// history of the last probes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter/log.h"
#include "exporter/options.h"
#include "exporter/probe_log.h"
#include "exporter/status_page.h"

namespace statprobe::exporter {
namespace {

using namespace std::chrono_literals;
using internal::Clock;
using internal::TraceEvent;

// Newline is the one control byte let through, because the log and page texts are made of lines.
// Other bytes below 0x20 and DEL (0x7F) fail, and so does a sequence whose bytes do not fit
// together. Empty text passes.
bool validUtf8WithoutControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xC3, which starts "é", gives 2, and 0xE2, which
    // starts "…", gives 3. A byte from 0x80 to 0xBF can only continue a sequence, so in this
    // position it gives 0 and fails.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    // Testing the end first keeps the loop below from reading past the text when a sequence was
    // cut in the middle.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(ExporterProbeLog, StepsAreWrittenInOrderWithTheirTimeAndEveryServerByteEscaped) {
  const auto start = Clock::now();
  ProbeLog log(start);
  log.Note("checked");
  TraceEvent attempt;
  attempt.kind = TraceEvent::Kind::Attempt;
  attempt.protocol = "minecraft_udp";
  attempt.at = start + 1500us;
  attempt.text = "127.0.0.1";
  attempt.port = 25565;
  log.Record(attempt);
  TraceEvent received;
  received.kind = TraceEvent::Kind::Receive;
  received.protocol = "minecraft_udp";
  received.at = start + 2ms;
  // The literal is split after \x04 because a hex escape takes every hex digit that follows and
  // would swallow the 9513307. The length is 5 + 7 + 1 + 1 + 3 + 40 = 57 bytes. The expected line
  // reports all 57 but shows the first 32: 17 bytes up to "[2J", then 15 of the x's.
  const std::string bytes = "\x09\x01\x02\x03\x04" "9513307\n\x1b[2J" + std::string(40, 'x');
  // The span only views the string, so bytes has to stay alive and unchanged while the event is in
  // use. The same goes for refused, which the outcome event below holds by pointer.
  received.data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  log.Record(received);
  const Error refused("dial tcp 127.0.0.1:1: connection refused", ErrorKind::Refused);
  TraceEvent ended;
  ended.kind = TraceEvent::Kind::Outcome;
  ended.protocol = "minecraft_tcp";
  ended.at = start + 3ms;
  ended.error = &refused;
  log.Record(ended);
  // The choice names minecraft_udp after minecraft_tcp was the last protocol recorded, so
  // chosenProtocol() must follow the choice and not merely the latest event.
  TraceEvent chosen;
  chosen.kind = TraceEvent::Kind::Choice;
  chosen.protocol = "minecraft_udp";
  chosen.at = start + 4ms;
  chosen.text = "its answer: the highest-priority protocol that answered";
  log.Record(chosen);

  const std::string text = log.text();
  const std::vector<std::string> lines = {
      "probe: checked",
      "0.001500s minecraft_udp: attempt of 127.0.0.1:25565",
      "0.002000s minecraft_udp: received 57 bytes \"\\t\\x01\\x02\\x03\\x049513307\\n\\x1b[2Jxxxxxxxxxxxxxxx\"...",
      "0.003000s minecraft_tcp: failed (refused): dial tcp 127.0.0.1:1: connection refused",
      "0.004000s detection: chose minecraft_udp, its answer: the highest-priority protocol that answered",
  };
  // Each search starts where the previous match ended, so a line that is present but out of order
  // fails.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
  EXPECT_EQ(log.chosenProtocol(), "minecraft_udp");
  EXPECT_TRUE(validUtf8WithoutControls(text)) << text;
}

TEST(ExporterProbeLog, AHostileServerCannotGrowItPastItsBounds) {
  const auto start = Clock::now();
  // Many steps: only kLineLimit are kept, the rest counted.
  ProbeLog many(start);
  // The byte 0xff never occurs in valid UTF-8, so a single one copied raw into the log would fail
  // the check at the end of this block.
  const std::string datagram(65'000, '\xff');
  for (int i = 0; i < 1000; ++i) {
    TraceEvent received;
    received.kind = TraceEvent::Kind::Receive;
    received.protocol = "source";
    received.at = start;
    received.data = std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    many.Record(received);
  }
  const std::string manyText = many.text();
  // The extra 64 bytes leave room for the closing "more lines" line.
  EXPECT_LE(manyText.size(), ProbeLog::kByteLimit + 64);
  // The closing line also ends in a newline, so it is subtracted. With 200 steps kept, for
  // example, the text must end its count at 800.
  const std::size_t kept = static_cast<std::size_t>(std::count(manyText.begin(), manyText.end(), '\n')) - 1;
  EXPECT_LE(kept, ProbeLog::kLineLimit);
  EXPECT_NE(manyText.find("… " + std::to_string(1000 - kept) + " more lines\n"), std::string::npos) << manyText;
  EXPECT_TRUE(validUtf8WithoutControls(manyText));

  // Long texts: each line is cut on a character boundary, and the texts
  // together stay within kByteLimit.
  ProbeLog wide(start);
  std::string name;
  // Each "é" takes two bytes, so a cut made by byte count alone could leave half a character
  // behind.
  for (int i = 0; i < 2000; ++i) name += "é";
  const Error decode("decode: unexpected " + name, ErrorKind::Decode);
  for (int i = 0; i < 40; ++i) {
    TraceEvent ended;
    ended.kind = TraceEvent::Kind::Outcome;
    ended.protocol = "source";
    ended.at = start;
    ended.error = &decode;
    wide.Record(ended);
  }
  const std::string wideText = wide.text();
  EXPECT_LE(wideText.size(), ProbeLog::kByteLimit + 64);
  EXPECT_TRUE(validUtf8WithoutControls(wideText)) << wideText.substr(0, 200);
  // A whole "é" right before the mark shows the cut fell between characters, and the newline shows
  // that a cut line still ends properly.
  EXPECT_NE(wideText.find("é…\n"), std::string::npos);
  EXPECT_NE(wideText.find(" more lines\n"), std::string::npos);

  const std::string answer = debugText(wide, "probe_success 0\n");
  EXPECT_EQ(answer.substr(0, 20), "Logs for the probe:\n");
  // The log's last line, a blank line, the heading and then the metrics text exactly as it was
  // passed in.
  const std::string tail = "more lines\n\nMetrics that would have been returned:\nprobe_success 0\n";
  EXPECT_EQ(answer.substr(answer.size() - tail.size()), tail);
}

TEST(ExporterLog, ValuesAreBareOnlyWhenPlainAndQuotedWithEscapesOtherwise) {
  // Dots and colons leave a value bare, while an empty value, a space, "=", a quote, a backslash
  // or a control byte forces quotes. Valid UTF-8 such as "é" is quoted but kept readable, whereas
  // stray bytes are written as \x escapes.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"127.0.0.1:25565", "127.0.0.1:25565"},
      {"", "\"\""},
      {"probe failed", "\"probe failed\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"café", "\"café\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLogfmtValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
  EXPECT_EQ(logfmtLine("2026-01-02T03:04:05.006Z", LogLevel::Warn,
                       {{"msg", "probe failed"}, {"target", "mc.test"}, {"reason", "timeout"}}),
            "ts=2026-01-02T03:04:05.006Z level=warn msg=\"probe failed\" target=mc.test reason=timeout\n");

  std::vector<std::string> written;
  // The callback copies the line into a string, so the checks below do not depend on how long the
  // viewed text lives.
  const Logger info(LogLevel::Info, [&](std::string_view line) { written.emplace_back(line); });
  info.log(LogLevel::Debug, {{"msg", "hidden"}});
  info.log(LogLevel::Warn, {{"msg", "shown"}});
  ASSERT_EQ(written.size(), 1u);
  // The search starts at the level because the logger supplies the timestamp itself, which the
  // test cannot predict.
  EXPECT_NE(written[0].find(" level=warn msg=shown\n"), std::string::npos) << written[0];
  // Without a sink even an error at the lowest threshold counts as disabled.
  EXPECT_FALSE(Logger(LogLevel::Debug, nullptr).enabled(LogLevel::Error));
}

TEST(ExporterLog, TheLevelOptionTakesTheFourNames) {
  for (const auto& [name, level] : {std::pair{"debug", LogLevel::Debug}, std::pair{"info", LogLevel::Info},
                                    std::pair{"warn", LogLevel::Warn}, std::pair{"error", LogLevel::Error}}) {
    // args holds only views, so the joined flag needs a named string that outlives the parsing.
    const std::string flag = std::string("-log.level=") + name;
    const std::string_view args[] = {"statprobe-exporter", flag};
    const auto parsed = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << name;
    EXPECT_EQ(std::get<Options>(parsed).logLevel, level);
  }
  const std::string_view none[] = {"statprobe-exporter"};
  EXPECT_EQ(std::get<Options>(parseCommandLine(none)).logLevel, LogLevel::Info);
  // Here the value is a separate argument, unlike the "=" form used above.
  const std::string_view bad[] = {"statprobe-exporter", "-log.level", "loud"};
  const auto refused = parseCommandLine(bad);
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(refused));
  EXPECT_EQ(std::get<CommandLineExit>(refused).status, kBadCommandLine);
  // The comparison stops at "Usage", which leaves the rest of the help text free to change.
  const std::string message = "invalid value \"loud\" for flag -log.level: not one of debug, info, warn, error\nUsage";
  EXPECT_EQ(std::get<CommandLineExit>(refused).err.substr(0, message.size()), message);
}

TEST(ExporterPage, ServerAndClientTextIsEscapedForHtml) {
  // Both kinds of quote are escaped, so the text also fits inside an attribute. Control bytes
  // become visible \x escapes, while an invalid byte becomes U+FFFD, the bytes ef bf bd.
  const struct {
    std::string text;
    std::string html;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"quoted\" & 'single'", "&quot;quoted&quot; &amp; &#39;single&#39;"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"Grüße", "Grüße"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendHtml(out, c.text);
    EXPECT_EQ(out, c.html) << c.text;
  }
}

TEST(ExporterPage, TheHistoryKeepsTheLastProbesWithTheirLogsAndTheirTextsCut) {
  ProbeHistory history;
  // Ids count up from 1. After 250 additions the lookups below find 151 but not 150, so the
  // records kept are 151 to 250, which is 100 of them.
  for (int i = 1; i <= 250; ++i) {
    ProbeRecord record;
    record.target = "127.0.0.1:" + std::to_string(i);
    record.log = std::make_shared<ProbeLog>(Clock::now());
    EXPECT_EQ(history.add(std::move(record)).id, static_cast<uint64_t>(i));
  }
  EXPECT_EQ(history.records().size(), ProbeHistory::kKept);
  EXPECT_EQ(history.records().newest(0).target, "127.0.0.1:250");
  ASSERT_NE(history.find(250), nullptr);
  EXPECT_EQ(history.find(250)->target, "127.0.0.1:250");
  ASSERT_NE(history.find(151), nullptr);
  EXPECT_EQ(history.find(151)->target, "127.0.0.1:151");
  EXPECT_EQ(history.find(150), nullptr);
  // Ids never handed out, below the first and beyond the latest, give null just like a dropped
  // one.
  EXPECT_EQ(history.find(0), nullptr);
  EXPECT_EQ(history.find(251), nullptr);

  ProbeRecord hostile;
  // The 300 letters take 600 bytes, which puts the tag behind the point where the name is cut.
  for (int i = 0; i < 300; ++i) hostile.name += "ü";
  hostile.name += "<script>";
  hostile.success = true;
  hostile.log = std::make_shared<ProbeLog>(Clock::now());
  // The reference points to the record held by the history, so nothing more is added while it is
  // in use.
  const ProbeRecord& kept = history.add(std::move(hostile));
  // The mark "…" takes three bytes on top of the limit. The next check reads five bytes: two for
  // "ü" and three for the mark.
  EXPECT_LE(kept.name.size(), ProbeHistory::kTextLimit + 3);
  EXPECT_EQ(kept.name.substr(kept.name.size() - 5), "ü…");
  EXPECT_TRUE(validUtf8WithoutControls(kept.name));

  Options options;
  const std::string page = statusPage(options, "127.0.0.1:9763", history);
  EXPECT_NE(page.find("<a href=\"log?id=251\">log</a>"), std::string::npos);
  // The extra record got id 251 and pushed out 151, so 152 is now the oldest one linked.
  EXPECT_NE(page.find("<a href=\"log?id=152\">log</a>"), std::string::npos);
  EXPECT_EQ(page.find("log?id=151\""), std::string::npos);
  // This covers the whole page, so the page's own markup may not contain a script element either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_LT(page.find("log?id=251"), page.find("log?id=250"));  // newest first
}

}  // namespace
}  // namespace statprobe::exporter
