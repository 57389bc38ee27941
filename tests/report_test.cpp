// SPDX-License-Identifier: MIT
#include "statprobe/report.h"

#include <array>
#include <gtest/gtest.h>

#include <new>

namespace statprobe {
namespace {

// Checks that reports turn into exact JSON text, compact or indented, by two routes: functions
// that return a string, and a ReportSink that hands the same bytes to a callback in bounded
// pieces. With a sink the order is to write and then call flush(), which delivers what is still
// buffered and returns the failure that was kept, if there was one. Several streaming tests take
// the string form as their reference, so the rules for escapes and for null against empty are
// settled first.
std::string compact(const results& report) { return encodeJson(report).value(); }
std::string indented(const results& report) { return encodeJsonIndented(report, "", "   ").value(); }

results named(std::string name) {
  results report;
  report.Response.Name = std::move(name);
  return report;
}

TEST(Report, EmptyAnswerInBothLayouts) {
  // An unset list of names and an unset raw record are written as null, not as [] or {}.
  EXPECT_EQ(compact({}), R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":null},"Raw":null})");
  EXPECT_EQ(indented({}),
            "{\n"
            "   \"Protocol\": \"\",\n"
            "   \"Name\": \"\",\n"
            "   \"Players\": {\n"
            "      \"Current\": 0,\n"
            "      \"Max\": 0,\n"
            "      \"Names\": null\n"
            "   },\n"
            "   \"Raw\": null\n"
            "}");
}

// Views can hold a NUL inside a name; that case gives its length of 2, as a bare literal would end
// at the first NUL.
struct EscapeCase {
  std::string_view name;
  std::string_view written;
};
// Goes through gtest's string printer, which escapes control characters, so a failure message
// stays readable.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.name)); }

class ReportEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ReportEscaping, WritesTheNameAs) {
  const std::string expected = "{\"Protocol\":\"\",\"Name\":\"" + std::string(GetParam().written) +
                               "\",\"Players\":{\"Current\":0,\"Max\":0,\"Names\":null},\"Raw\":null}";
  EXPECT_EQ(compact(named(std::string(GetParam().name))), expected);
  // The x shows that the text is appended to and not replaced.
  std::string alone = "x";
  appendJsonString(alone, GetParam().name);
  EXPECT_EQ(alone, "x\"" + std::string(GetParam().written) + "\"");
}

// Long plain text is scanned in blocks: a special byte is found wherever it
// falls in a block, and the plain text on both sides is copied as it is.
TEST_P(ReportEscaping, WritesItTheSameAnywhereInALongText) {
  // The name stands among 40 plain bytes, split from 0 + 40 to 40 + 0, so it starts at offsets 0
  // to 40. The letters can't complete a cut UTF-8 sequence, which is why the expected escapes
  // don't depend on the neighbours.
  for (std::size_t before = 0; before <= 40; ++before) {
    std::string text(before, 'a');
    text.append(GetParam().name).append(40 - before, 'b');
    std::string expected = "\"";
    expected.append(before, 'a').append(GetParam().written).append(40 - before, 'b').append("\"");
    std::string written;
    appendJsonString(written, text);
    EXPECT_EQ(written, expected) << "after " << before << " plain bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportEscaping,
    ::testing::Values(EscapeCase{"<b>&", R"(\u003cb\u003e\u0026)"}, EscapeCase{"a\"b\\c", R"(a\"b\\c)"},
                      EscapeCase{"\n\t\r", R"(\n\t\r)"}, EscapeCase{"\x1b\b\f", R"(\u001b\u0008\u000c)"},
                      EscapeCase{std::string_view("\0\x1f", 2), R"(\u0000\u001f)"},
                      EscapeCase{"/+'\x7f", "/+'\x7f"},
                      EscapeCase{"\xff", R"(\ufffd)"}, EscapeCase{"\xc3\x28", R"(\ufffd()"},
                      EscapeCase{"\xe2\x82", R"(\ufffd\ufffd)"},            // truncated: one per byte
                      EscapeCase{"\xc0\xaf", R"(\ufffd\ufffd)"},            // overlong
                      EscapeCase{"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // encoded surrogate
                      EscapeCase{"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
                      EscapeCase{"caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80", "caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80"},
                      EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"}));

TEST(Report, NamesAbsentIsNullAndEmptyIsBrackets) {
  results report;
  report.Response.Players.Names = std::vector<std::string>{};
  EXPECT_EQ(compact(report), R"({"Protocol":"","Name":"","Players":{"Current":0,"Max":0,"Names":[]},"Raw":null})");
  EXPECT_NE(indented(report).find("\"Names\": []\n"), std::string::npos);

  report.Response.Players = {-3, 9223372036854775807, std::vector<std::string>{"a", "b"}};
  EXPECT_EQ(compact(report),
            R"({"Protocol":"","Name":"","Players":{"Current":-3,"Max":9223372036854775807,"Names":["a","b"]},"Raw":null})");
  EXPECT_NE(indented(report).find("      \"Names\": [\n         \"a\",\n         \"b\"\n      ]\n"), std::string::npos);
}

TEST(Report, SourceRecordWritesBytesAsNumbersAndUnsigned64Exactly) {
  SourceQuery_A2SInfo info;
  info.Protocol = 17;
  info.Name = "n";
  info.ID = 240;
  // Character fields are numbers in the JSON: 'd' is written as 100 and 'l' as 108.
  info.ServerType = 'd';
  info.Environment = 'l';
  info.VAC = 1;
  info.EDF = 0xF1;
  info.ExtraData.SteamID = 18446744073709551615u;
  // A double would round this to 9007199254740992, so the last digit shows that the integer is
  // written directly.
  info.ExtraData.GameID = 9007199254740993u;  // above 2^53
  results report{"source", {"n", {}, info}};
  EXPECT_EQ(compact(report),
            R"({"Protocol":"source","Name":"n","Players":{"Current":0,"Max":0,"Names":null},"Raw":{"Protocol":17,)"
            R"("Name":"n","Map":"","Folder":"","Game":"","ID":240,"Players":0,"MaxPlayers":0,"Bots":0,)"
            R"("ServerType":100,"Environment":108,"Visibility":0,"VAC":1,"Version":"","EDF":241,)"
            R"("ExtraData":{"Port":0,"SteamID":18446744073709551615,"SourceTVPort":0,"SourceTVName":"",)"
            R"("Keywords":"","GameID":9007199254740993}}})");
}

TEST(Report, MinecraftRecordsKeepAbsentApartFromEmpty) {
  MinecraftTCPRaw status;
  status.Players.Sample = std::vector<MinecraftTCPRaw::SamplePlayer>{};
  EXPECT_EQ(compact({"minecraft_tcp", {"", {}, status}}),
            R"({"Protocol":"minecraft_tcp","Name":"","Players":{"Current":0,"Max":0,"Names":null},"Raw":)"
            R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":[]},)"
            R"("Description":{"Text":""},"Favicon":""}})");
  status.Players.Sample = std::nullopt;
  EXPECT_NE(compact({"minecraft_tcp", {"", {}, status}}).find(R"("Sample":null)"), std::string::npos);

  MinecraftUDPRaw query;
  // The largest 16-bit port, which would come out as -1 if it were written as a signed 16-bit
  // number.
  query.HostPort = 65535;
  EXPECT_EQ(compact({"minecraft_udp", {"", {}, query}}),
            R"({"Protocol":"minecraft_udp","Name":"","Players":{"Current":0,"Max":0,"Names":null},"Raw":)"
            R"({"Hostname":"","GameType":"","GameID":"","Version":"","Plugins":"","Map":"","NumPlayers":0,)"
            R"("MaxPlayers":0,"HostPort":65535,"HostIP":"","Players":null}})");
}

TEST(Report, IndentedLayoutLeavesStringContentsAlone) {
  const std::string text = indented(named("a,{b}:[c] \"d\""));
  EXPECT_NE(text.find(R"("Name": "a,{b}:[c] \"d\"",)"), std::string::npos);
  // The prefix follows a line feed, so the first line has none, and the indent is repeated by
  // depth: two tabs before Current.
  EXPECT_NE(encodeJsonIndented({}, "> ", "\t").value().find("\n> \t\"Name\": \"\",\n> \t\"Players\": {\n> \t\t\"Current\""),
            std::string::npos);
}

// A report with every kind of token: escapes, brackets inside strings, empty
// and absent lists, nested records.
results everyKind() {
  MinecraftTCPRaw status;
  status.Version.Name = "{\"[1.20]\"}, \\ <&>";
  status.Players.Sample = std::vector<MinecraftTCPRaw::SamplePlayer>{{"a\\", "\"b\""}, {"", ""}};
  status.Description.Text = "\xff\n:,";
  return {"minecraft_tcp", {"\\\"}", {1, 2, std::vector<std::string>{}}, status}};
}

// A sink that collects what it is handed, and the sizes of the pieces.
struct Collector {
  std::string bytes;
  std::vector<std::size_t> pieces;

  // The callback holds this, so the Collector has to outlive the sink and stay in place.
  ReportSink::Flush flush() {
    return [this](std::span<const char> piece) {
      bytes.append(piece.data(), piece.size());
      pieces.push_back(piece.size());
      return Result<void>();
    };
  }
};

TEST(ReportStream, GivesTheStringsBytesWhereverTheBufferSplitsThem) {
  const results report = everyKind();
  const std::string wholeCompact = compact(report);
  // In this raw literal the tabs and the "> " are part of the expected text; reformatting it would
  // break the test.
  const std::string wholeIndented = R"({
> 	"Protocol": "minecraft_tcp",
> 	"Name": "\\\"}",
> 	"Players": {
> 		"Current": 1,
> 		"Max": 2,
> 		"Names": []
> 	},
> 	"Raw": {
> 		"Version": {
> 			"Name": "{\"[1.20]\"}, \\ \u003c\u0026\u003e",
> 			"Protocol": 0
> 		},
> 		"Players": {
> 			"Max": 0,
> 			"Online": 0,
> 			"Sample": [
> 				{
> 					"Name": "a\\",
> 					"ID": "\"b\""
> 				},
> 				{
> 					"Name": "",
> 					"ID": ""
> 				}
> 			]
> 		},
> 		"Description": {
> 			"Text": "\ufffd\n:,"
> 		},
> 		"Favicon": ""
> 	}
> })";
  ASSERT_EQ(encodeJsonIndented(report, "> ", "\t").value(), wholeIndented);
  ASSERT_LT(wholeCompact.size(), 400u);
  for (std::size_t capacity = 1; capacity <= wholeCompact.size() + 1; ++capacity) {
    Collector flat, pretty;
    ReportSink flatSink(flat.flush(), capacity), prettySink(pretty.flush(), capacity);
    writeJson(report, flatSink);
    writeJsonIndented(report, "> ", "\t", prettySink);
    ASSERT_TRUE(flatSink.flush().ok());
    ASSERT_TRUE(prettySink.flush().ok());
    ASSERT_EQ(flat.bytes, wholeCompact) << "capacity " << capacity;
    ASSERT_EQ(pretty.bytes, wholeIndented) << "capacity " << capacity;
    // A long string has to be split too, not handed on past the buffer in one piece.
    for (const std::size_t piece : flat.pieces) ASSERT_LE(piece, capacity);
    for (const std::size_t piece : pretty.pieces) ASSERT_LE(piece, capacity);
  }
}

TEST(ReportStream, ALentBufferServesSinksInTurn) {
  const results report = everyKind();
  const std::string whole = compact(report);
  // The sinks borrow this array, so it has to live longer than they do. The second turn shows that
  // what the first left in it doesn't get into the output.
  std::array<char, 5> storage{};
  for (int turn = 0; turn < 2; ++turn) {
    Collector into;
    ReportSink sink(into.flush(), std::span<char>(storage));
    EXPECT_EQ(sink.capacity(), storage.size());
    writeJson(report, sink);
    ASSERT_TRUE(sink.flush().ok());
    EXPECT_EQ(into.bytes, whole) << "turn " << turn;
    for (const std::size_t piece : into.pieces) ASSERT_LE(piece, storage.size());
  }
  // No storage lent: the sink has a buffer of its own.
  Collector into;
  ReportSink sink(into.flush(), std::span<char>());
  EXPECT_EQ(sink.capacity(), ReportSink::kDefaultCapacity);
  writeJson(report, sink);
  ASSERT_TRUE(sink.flush().ok());
  EXPECT_EQ(into.bytes, whole);
  // The default capacity holds the whole report, so the callback ran once.
  EXPECT_EQ(into.pieces.size(), 1u);
}

TEST(ReportStream, MembersAreTheCompactTextWithoutItsBraces) {
  const results report = everyKind();
  Collector line;
  ReportSink sink(line.flush(), 7);
  // Text added with += goes out as it stands, so quotes and escapes are the caller's job; that is
  // why the target passes through appendJsonString.
  sink += "{\"Target\":";
  std::string target;
  appendJsonString(target, "h\xff");
  sink += target;
  sink += ',';
  // Writes neither the braces nor a comma on either side, so the caller adds both.
  writeJsonMembers(report, sink);
  sink += ",\"Latency\":12}";
  ASSERT_TRUE(sink.flush().ok());
  const std::string whole = compact(report);
  EXPECT_EQ(line.bytes, "{\"Target\":\"h\\ufffd\"," + whole.substr(1, whole.size() - 2) + ",\"Latency\":12}");
}

TEST(ReportStream, AFailedFlushStopsTheWriterAndIsKept) {
  // 1000 bytes against a buffer of 64 need far more than two flushes, so a writer that stops at
  // the second can be told from one that runs to the end.
  const results report = named(std::string(1000, 'n'));
  for (const bool indent : {false, true}) {
    int calls = 0;
    ReportSink sink(
        [&](std::span<const char>) {
          ++calls;
          return calls == 2 ? Result<void>(Error("broken pipe")) : Result<void>();
        },
        64);
    if (indent) {
      writeJsonIndented(report, "", "  ", sink);
    } else {
      writeJson(report, sink);
    }
    EXPECT_EQ(calls, 2);
    ASSERT_FALSE(sink.ok());
    // Dropped, as the sink has failed; flush() then returns the kept error without calling back
    // again.
    sink += "more";
    const Result<void> done = sink.flush();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "broken pipe");
    EXPECT_EQ(calls, 2);
  }
}

TEST(ReportStream, AFlushOutOfMemoryIsAFailureNotAnException) {
  ReportSink throwing([](std::span<const char>) -> Result<void> { throw std::bad_alloc(); });
  // The text is shorter than the default buffer, so the callback first runs, and throws, in
  // flush().
  writeJson({}, throwing);
  const Result<void> done = throwing.flush();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "out of memory");
  EXPECT_TRUE(done.error().local());
}

TEST(ReportStream, ABufferThatCannotBeAllocatedIsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops an allocation this large instead of refusing it";
#else
  Collector never;
  // 2^62 bytes are more than can be allocated. The constructor doesn't throw: the failure is kept,
  // the report is not delivered, and flush() returns the error.
  ReportSink unallocated(never.flush(), std::size_t{1} << 62);
  writeJsonIndented({}, "", " ", unallocated);
  const Result<void> refused = unallocated.flush();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "out of memory");
  EXPECT_TRUE(never.pieces.empty());
#endif
}

}  // namespace
}  // namespace statprobe
