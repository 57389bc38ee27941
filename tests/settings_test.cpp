// SPDX-License-Identifier: MIT
#include "settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace statprobe::cli {
namespace {

// Runs the real printUsage, so the tables below spell out only the message in front of the usage
// text, and a change of wording there has to be repeated once, in the ExactText test. The default
// program name matches the first argument that SettlesOrExits passes.
std::string usage(std::string_view program = "prog") {
  std::string text;
  printUsage(text, program);
  return text;
}

// A row is read one of two ways, chosen by whether settings holds a value. With a value, status
// and message are ignored; without one, they are all that is compared. Build rows through settled
// and exits, which keep the two halves apart.
struct Case {
  // Also becomes the test's name through the lambda at the end of each table, so it must be unique
  // within its table and use only letters, digits and underscores, as googletest requires.
  const char* title;
  // The views point at string literals, which live as long as the program, so googletest can copy
  // and keep the rows.
  std::vector<std::string_view> args;  // after the program name
  // The values stand in the order address, port, time limit: a bad second value is reported as
  // SP_PORT and a bad third one as SP_TIMEOUT.
  Environment environment;
  // Either the settings, or the status and the message before the usage text.
  std::optional<Settings> settings;
  int status = 0;
  std::string message;
};
// Googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

// The settings are given in the order IP, PORT, TIMEOUT, INDENT, so {"a", 8, 5, false} means port
// 8, 5 milliseconds and no indenting.
Case settled(const char* title, std::vector<std::string_view> args, Environment environment, Settings settings) {
  return {title, std::move(args), std::move(environment), std::move(settings), 0, {}};
}
// The message leaves out the usage text, which the test appends itself. An empty message therefore
// means that the usage text is printed alone, or, for status 0, that help was asked for with -h.
Case exits(const char* title, std::vector<std::string_view> args, Environment environment, int status,
           std::string message) {
  return {title, std::move(args), std::move(environment), std::nullopt, status, std::move(message)};
}

class LoadSettings : public ::testing::TestWithParam<Case> {};

TEST_P(LoadSettings, SettlesOrExits) {
  const Case& c = GetParam();
  // The program name has to come first because loadSettings takes the whole argument vector, and
  // the usage text expected below names the same "prog".
  std::vector<std::string_view> argv{"prog"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto outcome = loadSettings(argv, c.environment);
  if (c.settings) {
    // Asserted before the get that follows, which would throw on the wrong alternative. The
    // streamed std::get<Exit> is evaluated only when the assertion fails, and so only when the
    // outcome is an Exit.
    ASSERT_TRUE(std::holds_alternative<Settings>(outcome)) << std::get<Exit>(outcome).err;
    const auto& got = std::get<Settings>(outcome);
    EXPECT_EQ(got.IP, c.settings->IP);
    EXPECT_EQ(got.PORT, c.settings->PORT);
    EXPECT_EQ(got.TIMEOUT, c.settings->TIMEOUT);
    EXPECT_EQ(got.INDENT, c.settings->INDENT);
  } else {
    ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
    const auto& exit = std::get<Exit>(outcome);
    EXPECT_EQ(exit.status, c.status);
    // Compares the whole text, so anything printed between the message and the usage text, or
    // after it, fails the row too.
    EXPECT_EQ(exit.err, c.message + usage());
  }
}

const Environment kNone{};
const Environment kIpPort{"10.0.0.1", "40000", ""};

// An option wins over its variable, and a port of zero or below counts as not given. The time
// limit differs: without the option it is 5 and SP_TIMEOUT is not even parsed, so "abc" there does
// no harm; only a negative option sends the loader to the variable. The largest limit is the last
// whole millisecond that fits in 64-bit nanoseconds: 9223372036854 * 1000000 is below
// 9223372036854775807, while 9223372036855 * 1000000 is above it. The variable has a lower bound,
// since 2147483648 is already refused.
INSTANTIATE_TEST_SUITE_P(
    Precedence, LoadSettings,
    ::testing::Values(
        exits("nothing", {}, kNone, 1, "please specify an IP\n\n"),
        exits("only_ip", {"-ip", "1.2.3.4"}, kNone, 1, "please specify a Port\n\n"),
        settled("ip_and_port_default_5ms", {"-ip", "a", "-port", "25565"}, kNone, {"a", 25565, 5, false}),
        settled("environment_alone", {}, kIpPort, {"10.0.0.1", 40000, 5, false}),
        settled("options_win", {"-ip", "b", "-port", "7"}, kIpPort, {"b", 7, 5, false}),
        settled("empty_ip_option_uses_variable", {"-ip="}, kIpPort, {"10.0.0.1", 40000, 5, false}),
        settled("port_zero_uses_variable", {"-port", "0"}, kIpPort, {"10.0.0.1", 40000, 5, false}),
        settled("negative_port_uses_variable", {"-port", "-3"}, kIpPort, {"10.0.0.1", 40000, 5, false}),
        settled("variable_sign_and_zeros", {"-ip", "a"}, {"", "+0080", ""}, {"a", 80, 5, false}),
        exits("variable_port_too_large", {"-ip", "a"}, {"", "65536", ""}, 1, "unable to process SP_PORT (65536)\n\n"),
        exits("variable_port_zero", {"-ip", "a"}, {"", "0", ""}, 1, "unable to process SP_PORT (0)\n\n"),
        exits("variable_port_negative", {"-ip", "a"}, {"", "-5", ""}, 1, "unable to process SP_PORT (-5)\n\n"),
        exits("variable_port_letters", {"-ip", "a"}, {"", "80a", ""}, 1, "unable to process SP_PORT (80a)\n\n"),
        exits("variable_port_space", {"-ip", "a"}, {"", " 80", ""}, 1, "unable to process SP_PORT ( 80)\n\n"),
        settled("timeout_variable_not_consulted", {"-ip", "a", "-port", "1"}, {"", "", "abc"}, {"a", 1, 5, false}),
        settled("negative_timeout_uses_variable", {"-ip", "a", "-port", "1", "-timeout", "-1"}, {"", "", "100"},
                {"a", 1, 100, false}),
        exits("negative_timeout_bad_variable", {"-ip", "a", "-port", "1", "-timeout", "-1"}, {"", "", "abc"}, 1,
              "unable to process SP_TIMEOUT (abc)\n\n"),
        exits("negative_timeout_variable_beyond_32_bits", {"-ip", "a", "-port", "1", "-timeout", "-1"},
              {"", "", "2147483648"}, 1, "unable to process SP_TIMEOUT (2147483648)\n\n"),
        exits("negative_timeout_negative_variable", {"-ip", "a", "-port", "1", "-timeout", "-1"}, {"", "", "-1"}, 1,
              "unable to process SP_TIMEOUT (-1)\n\n"),
        exits("negative_timeout_no_variable", {"-ip", "a", "-port", "1", "-timeout", "-1"}, kNone, 1,
              "please specify a Timeout\n\n"),
        settled("timeout_zero", {"-ip", "a", "-port", "1", "-timeout", "0"}, kNone, {"a", 1, 0, false}),
        settled("largest_timeout", {"-ip", "a", "-port", "1", "-timeout", "9223372036854"}, kNone,
                {"a", 1, 9223372036854, false}),
        exits("timeout_beyond_nanoseconds", {"-ip", "a", "-port", "1", "-timeout", "9223372036855"}, kNone, 1,
              "timeout 9223372036855 is out of range (0 to 9223372036854 milliseconds)\n\n"),
        exits("port_option_too_large", {"-ip", "a", "-port", "70000"}, kNone, 1,
              "port 70000 is out of range (1 to 65535)\n\n")),
    [](const auto& param) { return std::string(param.param.title); });

// Status 2 marks arguments that cannot be parsed, 1 settings that are missing or help asked for
// with -help, and 0 help asked for with -h. Prefixes choose the base: 0x6987 is 27015, 010 is 8,
// 0b1_1 is 3 and 0O17 is 15. A switch takes a value only after an equals sign, so in "-indent
// false -port 2" the switch is on, "false" is a positional argument that ends the options, and the
// port stays 1. A text option takes whatever follows, which is how "-port" becomes an address.
INSTANTIATE_TEST_SUITE_P(
    Syntax, LoadSettings,
    ::testing::Values(
        settled("hex_port", {"-ip", "a", "-port", "0x6987"}, kNone, {"a", 27015, 5, false}),
        settled("octal_port", {"-ip", "a", "-port", "010"}, kNone, {"a", 8, 5, false}),
        settled("underscore_port", {"-ip", "a", "-port", "1_000"}, kNone, {"a", 1000, 5, false}),
        settled("prefixed_ports", {"-ip", "a", "-port", "0b1_1", "-timeout", "0O17"}, kNone, {"a", 3, 15, false}),
        settled("underscore_after_prefix", {"-ip", "a", "-port", "0x_1F"}, kNone, {"a", 31, 5, false}),
        settled("double_dashes_and_equals", {"--ip=a", "--port=2", "--indent"}, kNone, {"a", 2, 5, true}),
        settled("last_value_wins", {"-ip", "a", "-port", "1", "-port", "2"}, kNone, {"a", 2, 5, false}),
        settled("separate_false_ends_options", {"-ip", "a", "-port", "1", "-indent", "false", "-port", "2"}, kNone,
                {"a", 1, 5, true}),
        settled("help_false", {"-ip", "a", "-port", "1", "-help=false"}, kNone, {"a", 1, 5, false}),
        settled("ip_takes_a_dash_argument", {"-ip", "-port", "5"}, {"", "9", ""}, {"-port", 9, 5, false}),
        exits("positional_stops", {"x", "-ip", "a"}, kNone, 1, "please specify an IP\n\n"),
        exits("single_dash_stops", {"-", "-ip", "a"}, kNone, 1, "please specify an IP\n\n"),
        exits("double_dash_ends", {"--", "-ip", "a"}, kNone, 1, "please specify an IP\n\n"),
        exits("help_after_settings", {"-ip", "a", "-port", "1", "-help"}, kNone, 1, ""),
        exits("help_alone", {"-help"}, kNone, 1, "please specify an IP\n\n"),
        exits("h", {"-h", "-bogus"}, kNone, 0, ""), exits("h_with_value", {"--h=1"}, kNone, 0, ""),
        exits("missing_argument", {"-port", "1", "-ip"}, kNone, 2, "flag needs an argument: -ip\n"),
        exits("undefined", {"-IP", "a"}, kNone, 2, "flag provided but not defined: -IP\n"),
        exits("three_dashes", {"---ip", "a"}, kNone, 2, "bad flag syntax: ---ip\n"),
        exits("name_starting_with_equals", {"-=a"}, kNone, 2, "bad flag syntax: -=a\n"),
        exits("port_not_a_number", {"-port", "abc"}, kNone, 2, "invalid value \"abc\" for flag -port: parse error\n"),
        exits("port_too_long", {"-port", "99999999999999999999"}, kNone, 2,
              "invalid value \"99999999999999999999\" for flag -port: value out of range\n"),
        exits("port_just_past_64_bits", {"-port", "9223372036854775808"}, kNone, 2,
              "invalid value \"9223372036854775808\" for flag -port: value out of range\n"),
        exits("misplaced_underscore", {"-port", "1__0"}, kNone, 2,
              "invalid value \"1__0\" for flag -port: parse error\n"),
        exits("bare_prefix", {"-timeout", "0x"}, kNone, 2, "invalid value \"0x\" for flag -timeout: parse error\n"),
        exits("value_quoted", {"-timeout", "\x1b[2J\xff"}, kNone, 2,
              "invalid value \"\\x1b[2J\\xff\" for flag -timeout: parse error\n"),
        exits("bad_boolean", {"-indent=maybe"}, kNone, 2, "invalid boolean value \"maybe\" for -indent: parse error\n"),
        exits("syntax_before_settings", {"-ip", "a", "-port", "1", "-nope"}, kNone, 2,
              "flag provided but not defined: -nope\n")),
    [](const auto& param) { return std::string(param.param.title); });

// Every spelling a switch accepts, for both switches, and spellings it refuses.
TEST(LoadSettingsSwitches, EverySpellingOfTrueAndFalse) {
  struct Spelling {
    std::string_view text;
    bool on;
  };
  // Words are accepted in lower case, upper case or with a capital first letter; other mixtures
  // are in the refused list further down.
  constexpr Spelling kAccepted[] = {{"1", true},     {"t", true},     {"T", true},      {"true", true},
                                    {"TRUE", true},  {"True", true},  {"0", false},     {"f", false},
                                    {"F", false},    {"false", false}, {"FALSE", false}, {"False", false}};
  // Address and port are always supplied, so the switch alone decides the outcome. The views refer
  // to option, which outlives the call because the caller's temporary lasts to the end of its full
  // expression.
  const auto load = [](const std::string& option) {
    const std::vector<std::string_view> argv{"prog", "-ip", "a", "-port", "1", option};
    return loadSettings(argv, {});
  };
  for (const Spelling& spelling : kAccepted) {
    SCOPED_TRACE(spelling.text);
    const auto indent = load("-indent=" + std::string(spelling.text));
    ASSERT_TRUE(std::holds_alternative<Settings>(indent));
    EXPECT_EQ(std::get<Settings>(indent).INDENT, spelling.on);

    const auto help = load("-help=" + std::string(spelling.text));
    // A true -help ends in an Exit with status 1 even though the settings are complete, and since
    // nothing is missing no message precedes the usage text. A false one leaves the settings as if
    // the switch had not been given.
    if (spelling.on) {
      ASSERT_TRUE(std::holds_alternative<Exit>(help));
      EXPECT_EQ(std::get<Exit>(help).status, 1);
      EXPECT_EQ(std::get<Exit>(help).err, usage());
    } else {
      ASSERT_TRUE(std::holds_alternative<Settings>(help));
      EXPECT_FALSE(std::get<Settings>(help).INDENT);
    }
  }
  // The empty text stands for "-indent=", which is an invalid value and not the same as the bare
  // switch, and " true" shows that blanks are not trimmed.
  for (const std::string_view refused : {"tRUE", "fALSE", "yes", "2", "", " true"}) {
    SCOPED_TRACE(refused);
    for (const std::string_view name : {"indent", "help"}) {
      const auto outcome = load(std::string("-").append(name).append("=").append(refused));
      ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
      const Exit& exit = std::get<Exit>(outcome);
      EXPECT_EQ(exit.status, 2);
      // The message quotes the value as it was given and names the option with one dash, whichever
      // of the two switches was refused.
      EXPECT_EQ(exit.err, std::string("invalid boolean value \"")
                              .append(refused)
                              .append("\" for -")
                              .append(name)
                              .append(": parse error\n")
                              .append(usage()));
    }
  }
}

// With no first argument there is no program name to print, so the usage text falls back to a
// fixed one. The missing address is still reported, as for any run without settings.
TEST(LoadSettingsProgramName, EmptyArgumentVectorUsesStatprobe) {
  const auto outcome = loadSettings({}, {});
  EXPECT_EQ(std::get<Exit>(outcome).err, "please specify an IP\n\n" + usage("statprobe"));
}

TEST(Usage, ExactText) {
  // The layout counts to the byte: two spaces before an option, then four spaces and a tab before
  // its description. The options stand in alphabetical order.
  EXPECT_EQ(usage("./x"),
            "Usage of ./x:\n"
            "  -help\n"
            "    \tDisplays this help message\n"
            "  -indent\n"
            "    \tShould the output be indented\n"
            "  -ip string\n"
            "    \tRequired: IP address to query [env: SP_IP]\n"
            "  -port int\n"
            "    \tRequired: Port number to test [env: SP_PORT]\n"
            "  -timeout int\n"
            "    \tTimeout value in milliseconds [env: SP_TIMEOUT] (default 5)\n");
}

TEST(Request, CarriesTheSettingsWithTheTimeLimitInNanoseconds) {
  // Uses the largest time limit that loadSettings lets through, so the multiplication by 1000000
  // is checked where it comes closest to overflowing: the product is 775807 below the largest
  // signed 64-bit value.
  const Request request = requestOf({"h", 27015, 9223372036854, false});
  EXPECT_EQ(request.Game, "");
  EXPECT_EQ(request.IP, "h");
  EXPECT_EQ(request.Port, 27015);
  ASSERT_TRUE(request.Timeout.has_value());
  EXPECT_EQ(request.Timeout->count(), 9223372036854000000);
}

// A sink that keeps what it is handed, and fails once it has taken limit bytes.
struct Collected {
  std::string bytes;
  // The default is the largest size_t, which no sum of sizes here exceeds, so a Collected takes
  // everything unless a test lowers this.
  std::size_t limit = std::string::npos;
  // Counts calls and not successes: it goes up before the limit is checked, so the refused call is
  // included.
  int flushes = 0;

  // The lambda holds a pointer to this object, so the Collected must outlive the sink and must not
  // be moved while the sink is in use. The tests declare it first for that reason.
  ReportSink sink(std::size_t capacity = ReportSink::kDefaultCapacity) {
    return ReportSink(
        [this](std::span<const char> piece) -> Result<void> {
          ++flushes;
          // A piece that would pass the limit is refused whole, leaving bytes as they were before
          // the call.
          if (bytes.size() + piece.size() > limit) return Error("no space left on device");
          bytes.append(piece.data(), piece.size());
          return {};
        },
        capacity);
  }
};

TEST(Report, FailureAndSuccessTexts) {
  Collected out;
  auto sink = out.sink();
  const Exit failed = report({}, Error("read udp 127.0.0.1:1: i/o timeout"), sink);
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err, "failed to query: read udp 127.0.0.1:1: i/o timeout\n\n");
  // A failed query writes nothing to the output; its text goes into the Exit alone. The same sink
  // is therefore still unused for the second report.
  EXPECT_EQ(out.flushes, 0);

  const Exit empty = report({}, Detection{}, sink);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(out.bytes, "{\"Protocol\":\"\",\"Name\":\"\",\"Players\":{\"Current\":0,\"Max\":0,\"Names\":null},\"Raw\":null}\n\n");
  // The sink is still alive here, so the report must have flushed it before returning; otherwise
  // the short text would still be waiting in the buffer.
  EXPECT_EQ(out.flushes, 1);
}

TEST(Report, AReportTheOutputRefusesIsAWriteFailure) {
  for (const bool indent : {false, true}) {
    Collected out;
    // With a capacity of 16, the first two pieces bring the total to 16 and 32 bytes, and the
    // third would make 48, past the limit of 40. That is the third and last flush.
    out.limit = 40;
    auto sink = out.sink(16);
    const Exit exit = report({"h", 1, 1, indent}, Detection{{"n", {}, SourceQuery_A2SInfo{}}, "source"}, sink);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, "failed to write the report: no space left on device\n\n");
    EXPECT_EQ(out.flushes, 3) << "the sink stops at the first failure";
  }
}

}  // namespace
}  // namespace statprobe::cli
