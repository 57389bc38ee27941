// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/options.h"
#include "statprobe/statprobe.h"

namespace statprobe::batch {
namespace {

// Checks how the batch program's command line becomes either an Options or a CommandLineExit. Each
// test hands an argument list to parse, which puts a program name in front, as argv has it, and
// calls parseCommandLine. std::get then takes the expected alternative and throws if the other one
// came back, which fails the test. Mistakes are compared with the complete err text, a message
// followed by usage(), so the program name in parse and the one in usage must stay the same.
std::variant<Options, CommandLineExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "statprobe-batch");
  return parseCommandLine(args);
}

std::string usage() {
  std::string text;
  printUsage(text, "statprobe-batch");
  return text;
}

TEST(BatchOptions, DefaultsAndEveryOptionInBothSpellings) {
  const auto defaults = std::get<Options>(parse({}));
  EXPECT_EQ(defaults.timeoutMillis, 1000);
  EXPECT_EQ(defaults.parallel, 256u);
  EXPECT_EQ(defaults.format, Format::Json);
  EXPECT_EQ(defaults.dns, "");
  EXPECT_TRUE(defaults.files.empty());

  // Mixes one and two dashes, and values after = or in the next argument. 0x10 is read as
  // hexadecimal, hence 16 below. a.txt ends the options, so the lone dash after it is kept as a
  // file.
  const auto set = std::get<Options>(
      parse({"-timeout=250", "--parallel", "0x10", "-format", "prometheus", "--dns=127.0.0.1:5353", "a.txt", "-", "b"}));
  EXPECT_EQ(set.timeoutMillis, 250);
  EXPECT_EQ(set.parallel, 16u);
  EXPECT_EQ(set.format, Format::Prometheus);
  EXPECT_EQ(set.dns, "127.0.0.1:5353");
  EXPECT_EQ(set.files, (std::vector<std::string>{"a.txt", "-", "b"}));
}

TEST(BatchOptions, OptionsEndAtTheFirstFileOrAtDoubleDash) {
  // -timeout is a known option, yet after a file it is only another file name, and so is its 5.
  EXPECT_EQ(std::get<Options>(parse({"a", "-timeout", "5"})).files, (std::vector<std::string>{"a", "-timeout", "5"}));
  // The double dash is dropped from the files, while the lone dash in the next check is itself the
  // first file and stays in the list.
  EXPECT_EQ(std::get<Options>(parse({"--", "-x"})).files, (std::vector<std::string>{"-x"}));
  EXPECT_EQ(std::get<Options>(parse({"-", "-x"})).files, (std::vector<std::string>{"-", "-x"}));
}

TEST(BatchOptions, HelpIsTheUsageTextWithStatusZero) {
  // -help=false still asks for help: the value is not looked at.
  for (const std::string_view help : {"-h", "--h", "-help", "--help", "-help=false"}) {
    // Parsing stops at the help option, so -bogus after it is not reported, while the valid
    // -timeout before it does no harm.
    const auto exit = std::get<CommandLineExit>(parse({"-timeout", "5", help, "-bogus"}));
    EXPECT_EQ(exit.status, 0) << help;
    EXPECT_EQ(exit.err, usage()) << help;
  }
}

TEST(BatchOptions, MistakesGiveTheirMessageThenTheUsageWithStatusThree) {
  // A number passes two checks with different messages. abc is no number and the twenty nines
  // exceed 64 bits, so both fail as values of the flag; -1 parses and then fails the range. The
  // upper timeout is the largest whole number of milliseconds whose nanoseconds fit a signed
  // 64-bit integer: 9223372036854775807 / 1000000, rounded down. An unknown flag holding a control
  // byte is quoted and escaped in its message.
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-\x1b[31m"}, "flag provided but not defined: -\"\\x1b[31m\""},
      {{"---timeout=5"}, "bad flag syntax: ---timeout=5"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"-timeout"}, "flag needs an argument: -timeout"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"-timeout=-1"}, "timeout -1 is out of range (0 to 9223372036854 milliseconds)"},
      {{"-parallel=0"}, "parallel 0 is out of range (1 to 1000000)"},
      {{"-parallel=1000001"}, "parallel 1000001 is out of range (1 to 1000000)"},
      {{"-format=xml"}, "invalid value \"xml\" for flag -format: must be json or prometheus"},
      {{"-format=JSON"}, "invalid value \"JSON\" for flag -format: must be json or prometheus"},
      {{"-dns=::1"}, "invalid value \"::1\" for flag -dns: an IPv6 address must be in square brackets"},
      {{"-dns=127.0.0.1:0"},
       "invalid value \"127.0.0.1:0\" for flag -dns: port \"0\" is not a decimal number from 1 to 65535"},
      {{"-dns=1.1.1"}, "invalid value \"1.1.1\" for flag -dns: \"1.1.1\" is not a dotted-quad IPv4 address"},
      {{"-dns="}, "invalid value \"\" for flag -dns: missing host"},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<CommandLineExit>(parse(c.args));
    EXPECT_EQ(exit.status, kCommandLineStatus) << c.message;
    EXPECT_EQ(exit.err, c.message + "\n" + usage());
  }
}

TEST(BatchOptions, AcceptedLimitsAndDnsForms) {
  EXPECT_EQ(std::get<Options>(parse({"-timeout=0"})).timeoutMillis, 0);
  EXPECT_EQ(std::get<Options>(parse({"-parallel=1"})).parallel, 1u);
  // Underscores may separate the digits. Comparing with kMaxParallel ties the constant to the
  // 1000000 that the range message quotes.
  EXPECT_EQ(std::get<Options>(parse({"-parallel=1_000_000"})).parallel, kMaxParallel);
  // The address is kept as it was typed: brackets stay, and no port is added where none was given.
  for (const std::string_view dns : {"127.0.0.1", "127.0.0.1:53", "[::1]", "[::1]:5353", "localhost", "ns.test:53"}) {
    EXPECT_EQ(std::get<Options>(parse({"-dns", dns})).dns, dns);
  }
}

TEST(BatchOptions, ProtocolsByNameAndTheSweepOptions) {
  // -rules, -attempts, -s and -progress take no value, so the argument after each of them is read
  // as a new option.
  const auto set = std::get<Options>(parse({"-protocols", "minecraft_bedrock,goldsrc", "-rules", "-attempts",
                                            "-threads=4", "-retries", "2", "-rate", "100", "-shard", "1/3", "-s",
                                            "-progress"}));
  EXPECT_EQ(set.protocols, (std::vector<std::string>{"minecraft_bedrock", "goldsrc"}));
  EXPECT_TRUE(set.rules);
  EXPECT_TRUE(set.attempts);
  EXPECT_EQ(set.threads, 4u);
  EXPECT_EQ(set.retries, 2u);
  EXPECT_EQ(set.rate, 100);
  // K/N is split into index and count. The index counts from zero, which is why 4/4 is refused
  // below.
  EXPECT_EQ(set.shard.index, 1u);
  EXPECT_EQ(set.shard.count, 3u);
  EXPECT_TRUE(set.summary);
  EXPECT_TRUE(set.progress);
  EXPECT_FALSE(std::get<Options>(parse({})).progress);
  // The names the message offers: every registered one, in registry order.
  std::string wanted;
  for (const std::string_view name : ProtocolNames()) wanted += (wanted.empty() ? "" : ", ") + std::string(name);
  // Pins the start of the list to literal names. wanted comes from the same registry as the
  // message, so a changed order would otherwise go unnoticed.
  ASSERT_EQ(wanted.rfind("source, minecraft_udp, minecraft_tcp, ", 0), 0u) << wanted;
  // Rate zero has a message of its own, however it is spelled (0 or 0x0), while -1 gets the
  // ordinary range message. An empty -protocols is taken as one protocol with an empty name, not
  // as no choice.
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-protocols", "minecraft"},
       "invalid value \"minecraft\" for flag -protocols: unknown protocol \"minecraft\" (want " + wanted + ")"},
      {{"-protocols", "source,source"}, "invalid value \"source,source\" for flag -protocols: protocol \"source\" named twice"},
      {{"-protocols", ""}, "invalid value \"\" for flag -protocols: unknown protocol \"\" (want " + wanted + ")"},
      {{"-threads=0"}, "threads 0 is out of range (1 to 256)"},
      {{"-retries=101"}, "retries 101 is out of range (0 to 100)"},
      {{"-rate=0"}, "rate 0 would start no target: give 1 to 10000000 a second, or leave -rate out for no limit"},
      {{"-rate", "0x0"}, "rate 0 would start no target: give 1 to 10000000 a second, or leave -rate out for no limit"},
      {{"-rate=-1"}, "rate -1 is out of range (1 to 10000000)"},
      {{"-rate=10000001"}, "rate 10000001 is out of range (1 to 10000000)"},
      {{"-rate=x"}, "invalid value \"x\" for flag -rate: parse error"},
      {{"-shard=4/4"}, "invalid value \"4/4\" for flag -shard: want 0 <= K < N and N from 1 to 1000000"},
      {{"-shard=1"}, "invalid value \"1\" for flag -shard: want K/N, as 0/4"},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<CommandLineExit>(parse(c.args));
    EXPECT_EQ(exit.status, kCommandLineStatus) << c.message;
    EXPECT_EQ(exit.err, c.message + "\n" + usage());
  }
}

TEST(BatchOptions, FaviconsKeepDropOrADirectoryForJsonOnly) {
  EXPECT_EQ(std::get<Options>(parse({})).favicons, FaviconMode::Keep);
  EXPECT_EQ(std::get<Options>(parse({"-favicons", "keep"})).favicons, FaviconMode::Keep);
  EXPECT_EQ(std::get<Options>(parse({"-favicons=drop"})).favicons, FaviconMode::Drop);
  // Only the exact words keep and drop are modes; other non-empty text is a directory. A directory
  // that is itself called keep is reached by a path such as ./keep.
  const auto directory = std::get<Options>(parse({"-favicons", "./keep"}));
  EXPECT_EQ(directory.favicons, FaviconMode::Directory);
  EXPECT_EQ(directory.faviconDirectory, "./keep");
  EXPECT_EQ(std::get<Options>(parse({"-format", "prometheus", "-favicons", "keep"})).favicons, FaviconMode::Keep);
  // The clash with prometheus is reported whichever of the two options comes first, so it can be
  // judged only once both have been read. An explicit keep is no clash, as the check above shows.
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-favicons="}, "invalid value \"\" for flag -favicons: want keep, drop or a directory"},
      {{"-favicons", "drop", "-format", "prometheus"}, "-favicons drop applies to -format json only"},
      {{"-format", "prometheus", "-favicons", "/var/icons"}, "-favicons DIR applies to -format json only"},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<CommandLineExit>(parse(c.args));
    EXPECT_EQ(exit.status, kCommandLineStatus) << c.message;
    EXPECT_EQ(exit.err, c.message + "\n" + usage());
  }
}

TEST(BatchOptions, UsageNamesTheProgramAsInvokedAndEveryOption) {
  // Calls parseCommandLine directly, because parse would put its own program name in front of this
  // one.
  const std::vector<std::string_view> args = {"./sb", "-nope"};
  const auto exit = std::get<CommandLineExit>(parseCommandLine(args));
  EXPECT_NE(exit.err.find("Usage of ./sb:\n  ./sb [options] [FILE...]\n"), std::string::npos);
  // The line feeds on both sides require each option to stand on a line of its own, indented by
  // two spaces and followed by its type, if it has one.
  for (const char* option : {"-dns string", "-format string", "-help", "-parallel int", "-timeout int"}) {
    EXPECT_NE(exit.err.find(std::string("\n  ") + option + "\n"), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace statprobe::batch
