// SPDX-License-Identifier: MIT
// statprobe-exporter's logic in-process: its command line, the networks of
// -allow, a /probe query, the time a probe may take and its answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/targets.h"
#include "batch_support.h"
#include "exporter/allow.h"
#include "exporter/options.h"
#include "exporter/probe.h"
#include "registry.h"

namespace statprobe::exporter {
namespace {

using namespace std::chrono_literals;
using internal::Clock;

// Puts the program name in front, because parseCommandLine reads a whole argument vector. The list
// is taken by value, so the insertion changes only this copy. Callers take the alternative they
// expect with std::get, which throws and so fails the test when the parse ended the other way.
std::variant<Options, CommandLineExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "statprobe-exporter");
  return parseCommandLine(args);
}

// Builds the expected usage with the same printUsage the exporter has, so the tests check where
// the usage appears and leave its wording free.
std::string usage() {
  std::string text;
  printUsage(text, "statprobe-exporter");
  return text;
}

TEST(ExporterOptions, DefaultsAndEveryOptionInBothSpellings) {
  const auto defaults = std::get<Options>(parse({}));
  EXPECT_EQ(defaults.listen.text(), "127.0.0.1:9763");
  EXPECT_EQ(defaults.timeoutMillis, 1000);
  EXPECT_EQ(defaults.parallel, 256u);
  EXPECT_EQ(defaults.connections, 1024u);
  EXPECT_TRUE(defaults.allow.everything());
  EXPECT_EQ(defaults.dns, "");
  EXPECT_EQ(defaults.scrapeMarginMillis, 500);

  // Mixes one and two dashes, and values after an equals sign or as the next argument. The allow
  // list holds a space after its comma, which must not spoil the second network.
  const auto set = std::get<Options>(parse({"-listen=[::1]:9000", "--timeout", "250", "-parallel=8",
                                            "-connections", "16", "--allow=10.0.0.0/8, ::1", "-dns", "127.0.0.1:5353",
                                            "-scrape-margin=0"}));
  EXPECT_EQ(set.listen.text(), "[::1]:9000");
  EXPECT_TRUE(set.listen.v6);
  EXPECT_EQ(set.timeoutMillis, 250);
  EXPECT_EQ(set.parallel, 8u);
  EXPECT_EQ(set.connections, 16u);
  EXPECT_FALSE(set.allow.everything());
  EXPECT_EQ(set.dns, "127.0.0.1:5353");
  EXPECT_EQ(set.scrapeMarginMillis, 0);
  // Port 0 is valid for listening, where the system picks a free port at bind, although a probe
  // target with port 0 is refused further down.
  EXPECT_EQ(std::get<Options>(parse({"-listen", "127.0.0.1:0"})).listen.port, 0);
}

TEST(ExporterOptions, HelpAndMistakesGiveTheMessageTheUsageAndTheBatchStatuses) {
  // Asking for help ends with status 0, yet the usage still goes to err; a value attached to the
  // flag, as in -help=x, changes nothing.
  for (const std::string_view help : {"-h", "--help", "-help=x"}) {
    const auto exit = std::get<CommandLineExit>(parse({help}));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, usage());
  }
  // The messages stand here without their line end, as the loop adds it and the usage. In the
  // second row the escape byte must come out as the four visible characters \x1b within quotes, so
  // an argument cannot send control codes to the terminal. A number that parses but lies out of
  // range gets another message than text that is no number.
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-\x1b[2J"}, "flag provided but not defined: -\"\\x1b[2J\""},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-timeout"}, "flag needs an argument: -timeout"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-timeout=-1"}, "timeout -1 is out of range (0 to 9223372036854 milliseconds)"},
      {{"-parallel=0"}, "parallel 0 is out of range (1 to 1000000)"},
      {{"-connections=0"}, "connections 0 is out of range (1 to 1000000)"},
      {{"-scrape-margin=-5"}, "scrape-margin -5 is out of range (0 to 9223372036854 milliseconds)"},
      {{"-listen=localhost:80"}, "invalid value \"localhost:80\" for flag -listen: the address must be an IP address and a port"},
      {{"-listen=127.0.0.1"}, "invalid value \"127.0.0.1\" for flag -listen: the address must be an IP address and a port"},
      {{"-listen=127.1:80"}, "invalid value \"127.1:80\" for flag -listen: \"127.1\" is not a dotted-quad IPv4 address"},
      {{"-allow=10.0.0.0/33"}, "invalid value \"10.0.0.0/33\" for flag -allow: \"10.0.0.0/33\" has a prefix longer than 32"},
      {{"-dns=127.1"}, "invalid value \"127.1\" for flag -dns: \"127.1\" is not a dotted-quad IPv4 address"},
      {{"extra"}, "unexpected argument: \"extra\""},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<CommandLineExit>(parse(c.args));
    EXPECT_EQ(exit.status, kBadCommandLine) << c.message;
    EXPECT_EQ(exit.err, c.message + "\n" + usage());
  }
}

// Fills the address from the front and leaves the other bytes zero. An IPv4 address therefore
// takes the first four bytes, and a short IPv6 list is a prefix followed by zeros. Give it at most
// 16 bytes, since the copy has no bound of its own.
std::array<uint8_t, 16> ip(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 16> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(ExporterAllow, NetworksMatchByPrefixAndMappedAddressesAsIpv4) {
  const auto list = AllowList::Parse("10.0.0.0/8, 192.168.1.7 ,2001:db8::/32,127.0.0.1/32");
  ASSERT_TRUE(list.ok()) << list.error().text();
  const struct {
    bool v6;
    std::array<uint8_t, 16> address;
    bool allowed;
  } cases[] = {
      {false, ip({10, 200, 3, 4}), true},
      {false, ip({11, 0, 0, 1}), false},
      {false, ip({192, 168, 1, 7}), true},
      {false, ip({192, 168, 1, 8}), false},
      {false, ip({127, 0, 0, 1}), true},
      {false, ip({127, 0, 0, 2}), false},
      {true, ip({0x20, 0x01, 0x0d, 0xb8, 0xff}), true},
      {true, ip({0x20, 0x01, 0x0d, 0xb9}), false},
      {true, ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}), true},   // ::ffff:10.1.2.3
      {true, ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}), false},  // ::ffff:127.0.0.2
      {true, ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},          // ::1
  };
  // The byte is cast to int because a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(list.value().allows(c.v6, c.address), c.allowed) << int(c.address[0]);

  const auto all = AllowList::Parse("0.0.0.0/0");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all.value().allows(false, ip({8, 8, 8, 8})));
  EXPECT_FALSE(all.value().allows(true, ip({0x20, 0x01})));
  EXPECT_TRUE(AllowList().allows(true, ip({0x20, 0x01})));
}

// A prefix that ends inside a byte compares that byte's high bits only.
TEST(ExporterAllow, APrefixThatIsNoMultipleOfEightEndsInsideAByte) {
  // With /10, the top two bits of the second byte count: 64 is 01000000, so 64 to 127 match, while
  // 63 (00111111) and 128 (10000000) do not. The /25 item has host bits set, and they are ignored:
  // of 129 only the top bit is compared, which admits 128 to 255. With /33 the top bit of the
  // fifth byte decides, so 0x80 passes and 0x7f fails.
  const auto list = AllowList::Parse("10.64.0.0/10,192.168.3.129/25,2001:db8:8000::/33");
  ASSERT_TRUE(list.ok()) << list.error().text();
  const struct {
    bool v6;
    std::array<uint8_t, 16> address;
    bool allowed;
  } cases[] = {
      {false, ip({10, 64, 0, 0}), true},
      {false, ip({10, 100, 0, 1}), true},
      {false, ip({10, 127, 255, 255}), true},
      {false, ip({10, 128, 0, 0}), false},
      {false, ip({10, 63, 255, 255}), false},
      {false, ip({10, 0, 0, 1}), false},
      {false, ip({192, 168, 3, 128}), true},
      {false, ip({192, 168, 3, 255}), true},
      {false, ip({192, 168, 3, 127}), false},
      {true, ip({0x20, 0x01, 0x0d, 0xb8, 0x80, 0x00}), true},
      {true, ip({0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0xff}), true},
      {true, ip({0x20, 0x01, 0x0d, 0xb8, 0x7f, 0xff}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.value().allows(c.v6, c.address), c.allowed)
        << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "." << int(c.address[3]);
  }
}

// Parsing is strict, so that a typing slip stops the exporter at its command line and does not
// open or close a network nobody meant.
TEST(ExporterAllow, ItemsThatAreNoNetworkAreRefused) {
  // Leading zeros are refused both in an octet (0177) and in a prefix (08), as are short IPv4
  // forms, zones and host names. A well-formed item whose prefix is too long has a message of its
  // own. A trailing comma leaves an empty item after it, and an empty text counts as one empty
  // item.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"127.1", "\"127.1\" is not an address or network in CIDR notation"},
      {"0177.0.0.1/8", "\"0177.0.0.1/8\" is not an address or network in CIDR notation"},
      {"10.0.0.0/08", "\"10.0.0.0/08\" is not an address or network in CIDR notation"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not an address or network in CIDR notation"},
      {"::1/129", "\"::1/129\" has a prefix longer than 128"},
      {"fe80::1%lo/64", "\"fe80::1%lo/64\" is not an address or network in CIDR notation"},
      {"mc.test", "\"mc.test\" is not an address or network in CIDR notation"},
      {"10.0.0.0/8,", "empty item in the list of networks"},
      {"", "empty item in the list of networks"},
  };
  for (const auto& c : cases) {
    const auto parsed = AllowList::Parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.why);
  }
}

// What the batch command says of the same text as an input line.
std::string batchReason(const std::string& text) {
  batch::Line line;
  line.head = text;
  line.length = text.size();
  const auto kind = batch::classifyLine(line);
  // get_if gives null for the other kinds of line, so text the batch command accepts yields an
  // empty reason here, and the comparison with a probe's reason then shows the difference.
  const auto* invalid = std::get_if<batch::Invalid>(&kind);
  return invalid != nullptr ? invalid->why : "";
}

TEST(ExporterProbeQuery, TargetsAreReadAsTheBatchCommandReadsItsLines) {
  // The query is decoded first, a plus sign becoming a space, and the result is then read as a
  // line. So ::1%0927015+%23+lobby becomes ::1, a tab, 27015 and a comment; the comment is dropped
  // and the label gains brackets: [::1]:27015. A target without a port keeps port 0 and a label
  // without one. Parameters the exporter does not know, such as module, are ignored.
  const struct {
    std::string query;
    std::string label;
    std::string host;
    uint16_t port;
  } accepted[] = {
      {"target=127.0.0.1:25565", "127.0.0.1:25565", "127.0.0.1", 25565},
      {"target=127.0.0.1%3A25565", "127.0.0.1:25565", "127.0.0.1", 25565},
      {"target=mc.example.org", "mc.example.org", "mc.example.org", 0},
      {"target=%5B::1%5D:27015&module=x", "[::1]:27015", "[::1]", 27015},
      {"target=+127.0.0.1:1+", "127.0.0.1:1", "127.0.0.1", 1},
      // A line of a target list as people write them: HOST PORT, a trailing comment.
      {"target=127.0.0.1+25565", "127.0.0.1:25565", "127.0.0.1", 25565},
      {"target=::1%0927015+%23+lobby", "[::1]:27015", "[::1]", 27015},
  };
  for (const auto& c : accepted) {
    const auto parsed = parseProbeQuery(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error().text();
    EXPECT_EQ(parsed.value().label, c.label);
    EXPECT_EQ(parsed.value().address.host, c.host);
    EXPECT_EQ(parsed.value().address.port, c.port);
  }
  // The length is given for the text with a NUL, because building a string from the literal alone
  // would stop before that byte.
  for (const std::string& target : std::vector<std::string>{"127.1", "0177.0.0.1:1", "127.0.1", "[::1%lo]:1", "mc.test:0",
                                                            "a b", "\x1b[31m\x07", std::string("nul\0", 4),
                                                            std::string(5000, 'a')}) {
    // Percent-encodes the whole target, byte by byte, so that spaces, control bytes and the NUL
    // pass the query decoder and reach the target check unchanged. The escape byte 0x1b, for
    // example, becomes %1B: 0x1b >> 4 is 1, and 0x1b & 15 is 11, the digit B.
    std::string encoded;
    for (const char c : target) {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      // The cast keeps the index within the 16 digits: where char is signed, a byte from 0x80 up
      // would shift to a negative number.
      encoded += kHex[static_cast<unsigned char>(c) >> 4];
      encoded += kHex[static_cast<unsigned char>(c) & 15];
    }
    // Given but invalid: the probe's own failure, not a refused request.
    const auto parsed = parseProbeQuery("target=" + encoded + "&debug=true");
    ASSERT_TRUE(parsed.ok()) << target;
    // This must be an ASSERT, since the optional is dereferenced below.
    ASSERT_TRUE(parsed.value().invalidTarget) << target;
    EXPECT_TRUE(parsed.value().debug);
    const std::string why = parsed.value().invalidTarget->text();
    EXPECT_EQ(why, batchReason(target));
    // The reason quotes what the client sent, so raw control bytes of the target must not survive
    // in it.
    for (const char c : why) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << target;
  }
}

TEST(ExporterProbeQuery, ParametersAndTheirMistakes) {
  const auto full = parseProbeQuery("target=127.0.0.1:1&protocols=source,%20minecraft_tcp&timeout=250&retries=2");
  ASSERT_TRUE(full.ok());
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(full.value().protocols, (std::vector<std::string>{"source", "minecraft_tcp"}));
  EXPECT_EQ(full.value().timeoutMillis, 250);
  EXPECT_EQ(full.value().retries, 2u);
  const auto plain = parseProbeQuery("target=127.0.0.1:1");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().protocols.empty());
  // A parameter left out stays an empty optional, which differs from a given zero: timeout=0 asks
  // for no limit on an operation, as the limits test below shows.
  EXPECT_FALSE(plain.value().timeoutMillis);
  EXPECT_FALSE(plain.value().retries);

  // These mistakes refuse the request itself. A target of blanks only counts as missing. A
  // repeated parameter is refused, so neither value silently wins. For retries, 11 is just past
  // the range, as 10 is accepted in the limits test.
  const struct {
    std::string query;
    std::string why;
  } refused[] = {
      {"", "missing target: give target=HOST[:PORT]"},
      {"target=", "missing target: give target=HOST[:PORT]"},
      {"target=%20%09", "missing target: give target=HOST[:PORT]"},
      {"target=a&target=b", "target= is given more than once"},
      {"target=a&timeout=soon", "invalid value \"soon\" for timeout: parse error"},
      {"target=a&timeout=-1", "invalid value \"-1\" for timeout: value out of range"},
      {"target=a&retries=11", "invalid value \"11\" for retries: value out of range"},
      {"target=a&retries=1&retries=2", "retries= is given more than once"},
      {"target=%zz", "malformed query: "},
      {"target=%4", "malformed query: "},
  };
  for (const auto& c : refused) {
    const auto parsed = parseProbeQuery(c.query);
    ASSERT_FALSE(parsed.ok()) << c.query;
    // Only the beginning is compared, so the decoder's detail after "malformed query: " may vary.
    EXPECT_EQ(parsed.error().text().substr(0, c.why.size()), c.why) << c.query;
  }
  // A target given but invalid is the probe's to answer; its other
  // parameters are still checked, and debug is true only as "true".
  const auto comment = parseProbeQuery("target=%23x&debug=1");
  ASSERT_TRUE(comment.ok());
  ASSERT_TRUE(comment.value().invalidTarget);
  // A leading # does not make the target an empty comment line: it stays part of the name, which
  // is then invalid, and the label keeps it for the answer.
  EXPECT_EQ(comment.value().invalidTarget->text(), "invalid target: \"#x\" is not a valid host name");
  EXPECT_EQ(comment.value().label, "#x");
  EXPECT_FALSE(comment.value().debug);
  // With both the target and the timeout wrong, the timeout decides: the request is refused and no
  // probe failure is reported.
  const auto badTimeout = parseProbeQuery("target=127.1&timeout=soon");
  ASSERT_FALSE(badTimeout.ok());
  EXPECT_EQ(badTimeout.error().text(), "invalid value \"soon\" for timeout: parse error");
}

TEST(ExporterProbeQuery, ProtocolsAreNamedOnceEachInTheirFirstOrderAndNoMoreThanTheRegistryHas) {
  // The empty name between two commas is skipped, and later repeats of minecraft_udp and source
  // are dropped without moving the first ones.
  const auto repeated = parseProbeQuery("target=a&protocols=minecraft_udp,source,minecraft_udp,,source,goldsrc");
  ASSERT_TRUE(repeated.ok()) << repeated.error().text();
  EXPECT_EQ(repeated.value().protocols, (std::vector<std::string>{"minecraft_udp", "source", "goldsrc"}));

  // The limit counts names as given, before repeats are merged. As many copies of source as there
  // are protocols pass, and the empty name after the last comma is not counted; one copy more is
  // refused, although both lists name a single protocol.
  const std::size_t registered = internal::registeredProtocols().size();
  std::string names;
  for (std::size_t i = 0; i < registered; ++i) names += "source,";
  EXPECT_TRUE(parseProbeQuery("target=a&protocols=" + names).ok());
  const auto tooMany = parseProbeQuery("target=a&protocols=" + names + "source");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().text(), "too many protocols: " + std::to_string(registered + 1) +
                                        " names given, there are " + std::to_string(registered));
}

TEST(ExporterProbeLimits, TimeoutIsCappedByTheExportersOwnAndSoIsTheDeadline) {
  // One fixed arrival time is handed to every case, so deadlines can be compared exactly, without
  // tolerance for the clock.
  const Clock::time_point arrived = Clock::now();
  // Without a header the deadline comes to eight times the limit: 250ms gives 2s. With one, the
  // earlier end wins: header 10 less the 500ms margin leaves 9.5s, so the 8s of a 1s limit stands,
  // while header 2 leaves 1.5s and cuts it short. A huge timeout is capped to the exporter's own
  // before it can stretch the deadline, and retries do not extend it.
  const struct {
    std::string query;
    std::optional<std::string_view> header;
    Duration own;
    Duration limit;
    Clock::time_point deadline;
  } cases[] = {
      {"", std::nullopt, 1s, 1s, arrived + 8s},
      {"&timeout=250", std::nullopt, 1s, 250ms, arrived + 2s},
      {"&timeout=9223372036854", std::nullopt, 1s, 1s, arrived + 8s},
      {"&timeout=9223372036854&retries=10", std::nullopt, 1s, 1s, arrived + 8s},
      // A zero limit dials without one: the exporter's own bound still ends the probe.
      {"&timeout=0", std::nullopt, 1s, 0ms, arrived + 8s},
      {"&timeout=4000", "10", 1s, 1s, arrived + 8s},
      {"&timeout=4000", "2", 1s, 1s, arrived + 1500ms},
      {"&timeout=4000", "2", 10s, 4s, arrived + 1500ms},
      // -timeout 0 is the operator's own choice of no bound.
      {"&timeout=500", std::nullopt, 0ms, 0ms, Clock::time_point::max()},
      {"&timeout=500", "2", 0ms, 0ms, arrived + 1500ms},
  };
  for (const auto& c : cases) {
    const auto wanted = parseProbeQuery("target=127.0.0.1:1" + c.query);
    ASSERT_TRUE(wanted.ok()) << c.query;
    const ProbeLimits limits = probeLimits(wanted.value(), c.header, 500ms, c.own, arrived);
    EXPECT_EQ(limits.operationLimit, c.limit) << c.query << " " << c.header.value_or("(none)");
    EXPECT_EQ(limits.deadline, c.deadline) << c.query << " " << c.header.value_or("(none)");
  }
}

TEST(ExporterProbeBudget, TheScrapeLimitLessTheMarginButAtLeastHalfOfIt) {
  // Half the header's time is the floor: 0.8s less 500ms would leave 300ms, so half of it, 400ms,
  // is taken. A header that is no positive finite number counts as absent, and the budget is then
  // eight times the timeout. The row with 10 gives 9.5s although eight timeouts are only 8s;
  // taking the smaller of the two is left to probeLimits.
  const struct {
    std::optional<std::string_view> header;
    Duration margin;
    Duration timeout;
    Duration budget;
  } cases[] = {
      {"10", 500ms, 1s, 9500ms},
      {"0.5", 500ms, 1s, 250ms},
      {"0.8", 500ms, 1s, 400ms},
      {"1.5", 0ms, 1s, 1500ms},
      {" 2 ", 500ms, 1s, 1500ms},
      {std::nullopt, 500ms, 250ms, 2s},
      {"soon", 500ms, 250ms, 2s},
      {"0", 500ms, 250ms, 2s},
      {"-3", 500ms, 250ms, 2s},
      {"inf", 500ms, 250ms, 2s},
      {"nan", 500ms, 250ms, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeBudget(c.header, c.margin, c.timeout), c.budget) << c.header.value_or("(none)");
  }
}

// Has promtool check the text as well where it is installed. Without the tool this passes
// silently, so the exact comparisons in the tests must be enough on their own.
void expectCleanMetrics(const std::string& text) {
  if (!testing::haveTool("promtool")) return;
  EXPECT_EQ(testing::promtoolProblems(text), "");
}

// The heads are kept apart because samples come between them. They are written whether or not a
// family has a sample, so a success still carries the failure head and a failure carries the heads
// of the answer.
constexpr std::string_view kHeads =
    "# HELP probe_success Whether the target answered a status query (1) or not (0).\n"
    "# TYPE probe_success gauge\n";
constexpr std::string_view kDurationHead =
    "# HELP probe_duration_seconds How long the probe took.\n"
    "# TYPE probe_duration_seconds gauge\n";
constexpr std::string_view kFailureHead =
    "# HELP statprobe_failure Why the probe failed, as a class: decode, refused, network, timeout, lookup, local, "
    "invalid or other; always 1, failed probes only.\n"
    "# TYPE statprobe_failure gauge\n";
// The order is that of the output, and the success test picks heads by index, so a new family must
// go in at its place there too.
constexpr std::string_view kAnswerHeads[] = {
    "# HELP statprobe_info The answering protocol and the server's version; always 1.\n"
    "# TYPE statprobe_info gauge\n",
    "# HELP statprobe_name_info The server's message of the day, or its name where it has none; always 1.\n"
    "# TYPE statprobe_name_info gauge\n",
    "# HELP statprobe_players_online Players online, as the server reports them.\n"
    "# TYPE statprobe_players_online gauge\n",
    "# HELP statprobe_players_max Player slots, as the server reports them.\n"
    "# TYPE statprobe_players_max gauge\n",
    "# HELP statprobe_latency_seconds Time of the winning attempt from its dial to its last reply.\n"
    "# TYPE statprobe_latency_seconds gauge\n",
};

TEST(ExporterProbeText, AnAnswerHasTheBatchFamiliesWithoutTheTargetLabel) {
  Outcome outcome;
  Response response;
  // The name tries to close its label and start a second probe_success line, and ends in two
  // control bytes.
  response.Name = "Evil\" } 1\nprobe_success 1\x1b\x07";
  response.Players.Current = 3;
  response.Players.Max = 20;
  MinecraftUDPRaw raw;
  raw.Hostname = response.Name;
  raw.Version = "1.20.4\"";
  response.Raw = raw;
  outcome.detection = Detection{response, "minecraft_udp"};
  outcome.latency = 1500us;
  const std::string text = probeText(outcome, 2ms);
  // The quote and the line feed come out as backslash escapes, so the forged sample stays inside
  // the label. The escape and bell bytes each become U+FFFD, the three bytes EF BF BD. Durations
  // are printed in seconds: 2ms as 0.002 and 1500us as 0.0015.
  EXPECT_EQ(text, std::string(kHeads) + "probe_success 1\n" + std::string(kDurationHead) +
                      "probe_duration_seconds 0.002\n" + std::string(kFailureHead) + std::string(kAnswerHeads[0]) +
                      "statprobe_info{protocol=\"minecraft_udp\",version=\"1.20.4\\\"\"} 1\n" +
                      std::string(kAnswerHeads[1]) +
                      "statprobe_name_info{name=\"Evil\\\" } 1\\nprobe_success 1\xef\xbf\xbd\xef\xbf\xbd\"} 1\n" +
                      std::string(kAnswerHeads[2]) + "statprobe_players_online 3\n" + std::string(kAnswerHeads[3]) +
                      "statprobe_players_max 20\n" + std::string(kAnswerHeads[4]) +
                      "statprobe_latency_seconds 0.0015\n");
  expectCleanMetrics(text);
}

TEST(ExporterProbeText, AFailureCarriesItsClass) {
  const struct {
    ErrorKind kind;
    std::string reason;
  } cases[] = {
      {ErrorKind::Timeout, "timeout"}, {ErrorKind::Refused, "refused"}, {ErrorKind::Network, "network"},
      {ErrorKind::Lookup, "lookup"},   {ErrorKind::Decode, "decode"},   {ErrorKind::Local, "local"},
      {ErrorKind::Other, "other"},
  };
  for (const auto& c : cases) {
    Outcome outcome;
    // The message is the same for every kind, so the reason can only come from the kind. The
    // message itself does not appear in the metrics.
    outcome.detection = Error("read udp 127.0.0.1:1: whatever", c.kind);
    const std::string text = probeText(outcome, 1s);
    std::string expected = std::string(kHeads) + "probe_success 0\n" + std::string(kDurationHead) +
                           "probe_duration_seconds 1\n" + std::string(kFailureHead) + "statprobe_failure{reason=\"" +
                           c.reason + "\"} 1\n";
    for (const auto head : kAnswerHeads) expected += head;
    EXPECT_EQ(text, expected);
    expectCleanMetrics(text);
  }
}

// The hostile server's name, 8.3 MB of 0xFF that the report writes as 24 MB
// of U+FFFD: its label is cut, and the whole answer stays small.
TEST(ExporterProbeText, AHugeNameMakesASmallAnswer) {
  Outcome outcome;
  Response response;
  // No byte 0xFF is valid in UTF-8, so each one would grow to three bytes when replaced; a cut
  // made only after full conversion would handle about 25 MB.
  response.Name = std::string(8'300'000, '\xff');
  SourceQuery_A2SInfo raw;
  raw.Name = response.Name;
  raw.Version = std::string(2'000'000, 'v');
  response.Raw = raw;
  outcome.detection = Detection{response, "source"};
  const std::string text = probeText(outcome, 1s);
  // The bound is on the whole answer, heads included, so both the name and the version must have
  // been cut.
  EXPECT_LE(text.size(), 4096u);
  // The cut version is 253 letters and an ellipsis of three bytes in UTF-8, 256 bytes together.
  EXPECT_NE(text.find("statprobe_info{protocol=\"source\",version=\"" + std::string(253, 'v') + "\xe2\x80\xa6\"} 1\n"),
            std::string::npos)
      << text;
  // The latency was never set, and its sample is still written, as 0. The leading line feed makes
  // the search match a sample line and not its HELP or TYPE line.
  EXPECT_NE(text.find("\nstatprobe_latency_seconds 0\n"), std::string::npos);
  expectCleanMetrics(text);
}

}  // namespace
}  // namespace statprobe::exporter
