// SPDX-License-Identifier: MIT
#include "internal/status_text.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <new>

#include "statprobe/report.h"

namespace statprobe::internal {
namespace {

// The Raw member of the report of a decoded status text.
std::string decoded(std::string_view text) {
  // A failed decode comes back as text with an "error: " prefix, so one expected string per case
  // can stand for either outcome.
  auto status = decodeStatus(text);
  if (!status.ok()) return "error: " + status.error().text();
  // Going through the report encoder makes the whole record comparable as one string, and keeps an
  // absent Sample (null) apart from an empty one ([]), which a look at its size would not.
  const std::string json = encodeJson(results{"", {"", {}, status.value()}}).value();
  const auto at = json.find("\"Raw\":");
  // The 6 skips the characters of "Raw": including its quotes and colon, and the 7 also drops the
  // last character, the brace that closes the enclosing object. This works only while Raw is the
  // last member of the report; a member written after it would end up in the compared text.
  return json.substr(at + 6, json.size() - at - 7);
}

// What a decode yields when nothing sets a field. Sample is null here, not [], and cases that
// expect "nothing happened" compare against this constant.
constexpr const char* kEmptyRecord =
    R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":""})";

// The result is size + 14 bytes long: 12 before the value and 2 after it. The filler needs no
// unescaping, so the decoded favicon must have exactly size characters.
std::string favicon(std::size_t size) {
  std::string text = R"({"favicon":")";
  text.append(size, 'f');
  return text + "\"}";
}

struct DecodeCase {
  // Also becomes the last part of the test's name, so it must be unique within its instantiation
  // and hold only letters, digits and underscores.
  const char* title;
  std::string text;
  std::string expected;  // the Raw record as written in the report, or "error: ..."
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, the
// listing would show a dump of the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.title; }

// Holds no state. Both instantiations below, Rules and Failures, run through its single test body.
class StatusDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StatusDecoding, Decodes) { EXPECT_EQ(decoded(GetParam().text), GetParam().expected); }

// Gives well-formed JSON of exactly depth levels, for example [[]] for 2, so a parser can refuse
// it only for its depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Texts that must decode. Null leaves text and record fields as they were but resets Sample to
// absent. Repeated records merge field by field: name a with protocol 1, then name b alone, gives
// b with 1. The byte pair c5 bf is the long s, which folds to s, while c3 ac is an accented i,
// which does not fold to i. Literals are split after some hex escapes because a following c or A
// would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Rules, StatusDecoding,
    ::testing::Values(
        DecodeCase{"null", " null\n", kEmptyRecord},
        DecodeCase{"empty_object", "{}", kEmptyRecord},
        DecodeCase{"names_in_any_case",
                   R"({"VERSION":{"Name":"v","PROTOCOL":4},"Players":{"mAx":3},"DESCRIPTION":{"tExt":"d"},"FavIcon":"f"})",
                   R"({"Version":{"Name":"v","Protocol":4},"Players":{"Max":3,"Online":0,"Sample":null},"Description":{"Text":"d"},"Favicon":"f"})"},
        DecodeCase{"long_s_folds_to_s", "{\"player\xc5\xbf\":{\"online\":7}}",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":7,"Sample":null},"Description":{"Text":""},"Favicon":""})"},
        DecodeCase{"escaped_member_name", R"({"f\u0061vicon":"x"})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"x"})"},
        DecodeCase{"other_letters_match_nothing", "{\"fav\xc3\xac" "con\":\"x\"}", kEmptyRecord},
        DecodeCase{"unknown_members_skipped_whatever_they_hold",
                   R"({"modinfo":{"a":[1,{"b":null},true]},"flag":false,"n":1e999,"m":1e99999999999,)"
                   R"("big":123456789012345678901234567890,"s":"\ud800","favicon":"f"})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"f"})"},
        // The longest exponent the parser is not given (10 digits, next to 11 above) still leaves a number.
        DecodeCase{"ten_digit_exponent", R"({"n":1e9999999999,"favicon":"f"})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"f"})"},
        DecodeCase{"null_leaves_a_field", R"({"favicon":"f","favicon":null,"version":null})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"f"})"},
        DecodeCase{"null_makes_sample_absent", R"({"players":{"sample":[{"name":"a"}],"sample":null}})", kEmptyRecord},
        DecodeCase{"empty_sample_is_kept_apart", R"({"players":{"sample":[]}})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":[]},"Description":{"Text":""},"Favicon":""})"},
        DecodeCase{"null_sample_entry_is_empty", R"({"players":{"sample":[null,{"name":"b","id":"2","x":1}]}})",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":[{"Name":"","ID":""},{"Name":"b","ID":"2"}]},"Description":{"Text":""},"Favicon":""})"},
        DecodeCase{"escapes_resolved", R"({"favicon":"a\u00e9\ud83d\ude00\n\"\\\/"})",
                   "{\"Version\":{\"Name\":\"\",\"Protocol\":0},\"Players\":{\"Max\":0,\"Online\":0,\"Sample\":null},"
                   "\"Description\":{\"Text\":\"\"},\"Favicon\":\"a\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\"}"},
        DecodeCase{"unpaired_surrogates_and_bad_bytes_become_fffd", "{\"favicon\":\"\\ud800x\\udc00\\ud800\\u0041\xff\"}",
                   "{\"Version\":{\"Name\":\"\",\"Protocol\":0},\"Players\":{\"Max\":0,\"Online\":0,\"Sample\":null},"
                   "\"Description\":{\"Text\":\"\"},\"Favicon\":\"\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd" "A\xef\xbf\xbd\"}"},
        DecodeCase{"integer_limits_and_negative_counts",
                   R"({"version":{"protocol":-9223372036854775808},"players":{"max":9223372036854775807,"online":-1}})",
                   R"({"Version":{"Name":"","Protocol":-9223372036854775808},"Players":{"Max":9223372036854775807,"Online":-1,"Sample":null},"Description":{"Text":""},"Favicon":""})"},
        DecodeCase{"later_duplicates_win_and_records_merge",
                   R"({"version":{"name":"a","protocol":1},"version":{"name":"b"},"favicon":"x","FAVICON":"y"})",
                   R"({"Version":{"Name":"b","Protocol":1},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"y"})"},
        DecodeCase{"deep_but_allowed", "{\"x\":" + nested(9000) + ",\"favicon\":\"f\"}",
                   R"({"Version":{"Name":"","Protocol":0},"Players":{"Max":0,"Online":0,"Sample":null},"Description":{"Text":""},"Favicon":"f"})"}),
    [](const auto& param) { return std::string(param.param.title); });

// Texts that must fail, with the exact message. Byte positions count from 0, and one equal to the
// length means the text ended early: the 13 bytes of syntax_wins_over_kind give byte 13. That case
// also shows that a syntax error is reported even when a wrongly typed value comes before it;
// among wrongly typed values the first in the text is named. In too_deep, byte 9999 is the 10000th
// opening bracket, whereas deep_but_allowed passes with 9001 levels.
INSTANTIATE_TEST_SUITE_P(
    Failures, StatusDecoding,
    ::testing::Values(
        DecodeCase{"fraction", R"({"players":{"max":1.0}})",
                   "error: cannot decode the number 1.0 into Players.Max: not an integer"},
        DecodeCase{"exponent", R"({"players":{"online":1e3}})",
                   "error: cannot decode the number 1e3 into Players.Online: not an integer"},
        DecodeCase{"beyond_64_bits", R"({"version":{"protocol":9223372036854775808}})",
                   "error: cannot decode the number 9223372036854775808 into Version.Protocol: beyond the signed 64-bit range"},
        DecodeCase{"below_64_bits", R"({"version":{"protocol":-9223372036854775809}})",
                   "error: cannot decode the number -9223372036854775809 into Version.Protocol: not an integer"},
        DecodeCase{"description_as_string", R"({"description":"A server"})",
                   "error: cannot decode a string into Description: object expected"},
        DecodeCase{"number_for_text", R"({"version":{"name":5}})",
                   "error: cannot decode the number 5 into Version.Name: text expected"},
        DecodeCase{"object_for_sample", R"({"players":{"sample":{}}})",
                   "error: cannot decode an object into Players.Sample: array expected"},
        DecodeCase{"string_for_sample_entry", R"({"players":{"sample":["a"]}})",
                   "error: cannot decode a string into an entry of Players.Sample: object expected"},
        DecodeCase{"boolean_for_count", R"({"players":{"max":true}})",
                   "error: cannot decode a boolean into Players.Max: integer expected"},
        DecodeCase{"top_level_array", "[]", "error: cannot decode an array into the status record: object expected"},
        DecodeCase{"top_level_string", R"("x")", "error: cannot decode a string into the status record: object expected"},
        DecodeCase{"first_failure_reported", R"({"favicon":1,"version":"x"})",
                   "error: cannot decode the number 1 into Favicon: text expected"},
        DecodeCase{"syntax_wins_over_kind", R"({"favicon":1,)", "error: invalid status JSON at byte 13: incomplete JSON"},
        DecodeCase{"data_after_value", "{} {}", "error: invalid status JSON at byte 3: data after the top-level value"},
        DecodeCase{"trailing_comma", R"({"favicon":"f",})", "error: invalid status JSON at byte 15: syntax error"},
        DecodeCase{"empty_text", "", "error: invalid status JSON at byte 0: incomplete JSON"},
        DecodeCase{"raw_control_byte", "{\"favicon\":\"\x01\"}", "error: invalid status JSON at byte 12: syntax error"},
        DecodeCase{"too_deep", nested(10000), "error: invalid status JSON at byte 9999: too deep"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(StatusDecodingLarge, MultiMegabyteTextAndDeepHostileNesting) {
  const std::string huge = favicon(3'000'000);
  auto status = decodeStatus(huge);
  // Stops the test on failure, before value() is used below. The streamed message is evaluated
  // only when the check fails, so error() is not called on a good result.
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status.value().Favicon.size(), 3'000'000u);
  EXPECT_FALSE(decodeStatus(std::string(100'000, '{')).ok());
  // The brackets are well-formed and sit under a member the record does not know, so the depth
  // limit must hold for skipped values as well.
  EXPECT_FALSE(decodeStatus("{\"x\":" + nested(100'000) + "}").ok());
}

// A status text whose value cannot be stored for want of memory is not a
// text that failed to decode: the caller must learn that it ran out of memory.
TEST(StatusDecodingLarge, AllocationFailureLeavesTheCall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#else
  // Large enough that half of it, the headroom granted below, covers small allocations yet cannot
  // hold one more copy of the favicon.
  constexpr std::size_t kSize = 16'000'000;
  // Built before the fork, so the child already has it mapped and its size is part of the usage
  // measured there.
  const std::string text = favicon(kSize);
  // The address space limit applies to a whole process, so it is set in a child; in the test
  // process it would starve the tests that follow.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Room for small allocations, but not for a second copy of the favicon.
    std::size_t pages = 0;
    // The first field of statm is the total program size, counted in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // RLIMIT_AS is in bytes, hence the page size. With 4096-byte pages and 20,000 of them in use,
    // the cap is 81,920,000 + 8,000,000 = 89,920,000 bytes.
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kSize / 2;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      // The exit code is the child's only way to report, as a failed expectation there would not
      // reach the parent. _exit also skips exit handlers and the flushing of stdio buffers copied
      // from the parent.
      _exit(decodeStatus(text).ok() ? 0 : 1);
    } catch (const std::bad_alloc&) {
      // The expected outcome: the exception left decodeStatus instead of being turned into an
      // error result.
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a child ended by a signal, such as an
  // abort, stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "0: decoded, 1: a decoding error, 3: no limit";
#endif
}

// The description in both readings: the single command's (only an object
// is an answer) and the game's (a string or an array is one too), each as
// Description.Text then the description as players read it, or the error.
struct DescriptionCase {
  const char* title;
  std::string description;  // the member's value
  // Expected from readDescription with anyDescription false.
  std::string exact;
  // Expected from readDescription with anyDescription true; equal to exact whenever the
  // description is an object or null.
  std::string asTheGame;
};
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.title; }

// Its instantiated cases run under the suite name Components/StatusDescription, so the plain TEST
// further down can use the bare name without a clash of fixtures.
class StatusDescription : public ::testing::TestWithParam<DescriptionCase> {};

// Wraps the value in a complete status text and joins both results with " | ". The "(none)" keeps
// a missing plainDescription apart from an empty one: a null description is expected as " | ", so
// it counts as present but empty.
std::string readDescription(const std::string& description, bool anyDescription) {
  auto status = decodeStatus(R"({"version":{"name":"v"},"description":)" + description + "}", anyDescription);
  if (!status.ok()) return "error: " + status.error().text();
  return status.value().Description.Text + " | " + status.value().plainDescription.value_or("(none)");
}

TEST_P(StatusDescription, ReadsBothWays) {
  EXPECT_EQ(readDescription(GetParam().description, false), GetParam().exact);
  EXPECT_EQ(readDescription(GetParam().description, true), GetParam().asTheGame);
}

// A component contributes its own text first and then its extra entries in order, wherever the
// members stand: extra_before_text gives 1, then 2, then 3. Numbers and booleans inside extra are
// written out as text. A § is dropped along with the character after it, and a last lone one is
// dropped too. Description.Text matches its name in any case while the flattened text reads only
// the lowercase member, hence "x | a". For an array, Description.Text stays empty.
INSTANTIATE_TEST_SUITE_P(
    Components, StatusDescription,
    ::testing::Values(
        DescriptionCase{"string", R"("§aA §lserver")",
                        "error: cannot decode a string into Description: object expected", "§aA §lserver | A server"},
        DescriptionCase{"object_with_extra_in_order",
                        R"({"text":"A","extra":[{"text":"B","color":"red"},"C",{"translate":"menu.title"},)"
                        R"({"text":"","extra":[{"text":"D"}]},5,true]})",
                        "A | ABCmenu.titleD5true", "A | ABCmenu.titleD5true"},
        DescriptionCase{"extra_before_text", R"({"extra":[{"extra":["3"],"text":"2"}],"text":"1"})", "1 | 123",
                        "1 | 123"},
        DescriptionCase{"text_wins_over_translate", R"({"translate":"k","text":"t"})", "t | t", "t | t"},
        DescriptionCase{"array_of_components", R"([{"text":"a"},"b",["c",{"text":"d"}]])",
                        "error: cannot decode an array into Description: object expected", " | abcd"},
        DescriptionCase{"what_is_no_component_is_left_out",
                        R"({"text":"a","hoverEvent":{"text":"no"},"extra":{"text":"no"},"with":["no"],"Text":"x"})",
                        "x | a", "x | a"},
        DescriptionCase{"formatting_codes_and_a_last_lone_sign", R"({"text":"§l§aBold §rend§"})",
                        "§l§aBold §rend§ | Bold end", "§l§aBold §rend§ | Bold end"},
        DescriptionCase{"null", "null", " | ", " | "},
        DescriptionCase{"a_number_is_no_answer_either_way", "5",
                        "error: cannot decode the number 5 into Description: object expected",
                        "error: cannot decode the number 5 into Description: object expected"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(StatusDescription, TheLaterOfTwoWinsAndNoneIsNone) {
  // The names differ in case but mean the same field, so the object replaces the string read
  // before it.
  EXPECT_EQ(decodeStatus(R"({"description":"a","DESCRIPTION":{"text":"b"}})", true).value().plainDescription, "b");
  EXPECT_EQ(decodeStatus(R"({"version":{"name":"v"}})", true).value().plainDescription, std::nullopt);
  // Deep components are flattened without recursion.
  std::string deep = R"("x")";
  // Each round adds two levels, an object and an array, so with the outer object the text is 8001
  // levels deep: under the 9001 shown to parse above, so the parser's limit does not interfere.
  for (int i = 0; i < 4000; ++i) deep = R"({"extra":[)" + deep + "]}";
  const auto deepest = decodeStatus(R"({"description":)" + deep + "}");
  ASSERT_TRUE(deepest.ok()) << deepest.error().text();
  // Only the innermost string carries text, so the result must be just that, with nothing added by
  // the 4000 empty components around it.
  EXPECT_EQ(deepest.value().plainDescription, "x");
}

}  // namespace
}  // namespace statprobe::internal
