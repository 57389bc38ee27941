// SPDX-License-Identifier: MIT
// One address syntax for every front end: an input line, the -dns option
// and the library's Target refuse a form with the same reason, and take
// the canonical forms. Texts that a parser must refuse are chosen to mean
// loopback, should one ever take them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/targets.h"
#include "common/dns.h"
#include "statprobe/address.h"
#include "statprobe/statprobe.h"
#include "internal/text.h"
#include "support/detect_one.h"

namespace statprobe {
namespace {

struct Refused {
  std::string text;
  std::string reason;
};

const Refused kRefused[] = {
    {"127.1", "\"127.1\" is not a dotted-quad IPv4 address"},
    {"0x7f.0.0.1", "\"0x7f.0.0.1\" is not a dotted-quad IPv4 address"},
    {"0177.0.0.1", "\"0177.0.0.1\" is not a dotted-quad IPv4 address"},
    {"127.0.0.01", "\"127.0.0.01\" is not a dotted-quad IPv4 address"},
    {"2130706433", "\"2130706433\" is not a dotted-quad IPv4 address"},
    {"127.0.0.256", "\"127.0.0.256\" is not a valid host name"},
    {"127.0.0.1.1", "\"127.0.0.1.1\" is not a valid host name"},
    {"[127.0.0.1]", "\"127.0.0.1\" in square brackets is not an IPv6 address"},
    {"[::1%lo]", "\"::1%lo\" in square brackets is not an IPv6 address"},
    {"::1", "an IPv6 address must be in square brackets"},
    {"local host", "\"local host\" is not a valid host name"},
};

const std::vector<std::string> kCanonical = {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "localhost", "mc.test",
                                             "mc.test."};

TEST(AddressTable, EveryFrontEndRefusesAFormWithTheSameReason) {
  for (const Refused& form : kRefused) {
    SCOPED_TRACE(form.text);
    // The library's own value.
    const auto parsed = ParseAddress(form.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), form.reason);

    // An input line of statprobe-batch.
    batch::Line line;
    line.head = form.text;
    line.length = form.text.size();
    const auto kind = batch::classifyLine(line);
    ASSERT_TRUE(std::holds_alternative<batch::Invalid>(kind));
    EXPECT_EQ(std::get<batch::Invalid>(kind).why, "invalid target: " + form.reason);

    // Its -dns option.
    const std::vector<std::string_view> args = {"statprobe-batch", "-dns", form.text};
    const auto options = batch::parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<batch::CommandLineExit>(options));
    EXPECT_EQ(std::get<batch::CommandLineExit>(options).err.substr(0, std::get<batch::CommandLineExit>(options).err.find('\n')),
              "invalid value " + quote(form.text) + " for flag -dns: " + form.reason);

    // The library's Target, as DetectMany takes it: no traffic, its own outcome.
    const auto outcome = testing::detectOne(Target{form.text, 25565, "t"}, ManyOptions{});
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    const auto& detection = outcome.value().detection;
    EXPECT_EQ(detection.ok() ? "answered" : detection.error().text(), "invalid target: " + form.reason);
  }
}

TEST(AddressTable, EveryFrontEndTakesTheCanonicalForms) {
  for (const std::string& text : kCanonical) {
    SCOPED_TRACE(text);
    const auto parsed = ParseAddress(text + ":25565");
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed.value().text(), text + ":25565") << "the value reads back as written";
    EXPECT_TRUE(ParseHost(text).ok());
    batch::Line line;
    line.head = text + ":25565";
    line.length = line.head.size();
    EXPECT_TRUE(std::holds_alternative<Target>(batch::classifyLine(line)));
    const std::vector<std::string_view> args = {"statprobe-batch", "-dns", text};
    EXPECT_TRUE(std::holds_alternative<batch::Options>(batch::parseCommandLine(args)));
  }
  // A DNS answer may name an IPv6 host without brackets; it is kept with them.
  const auto bare = ParseHost("::1", true);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value().host, "[::1]");
  EXPECT_TRUE(bare.value().v6);
}

TEST(TargetHost, IsParsedOnceWhenMadeAndCarriedAsParsed) {
  // From a text: parsed there, by the strict syntax.
  const Host v6 = "[::1]";
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6.address().literal && v6.address().v6);
  EXPECT_EQ(v6.text(), "[::1]");
  const Host refused = "127.1";
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "127.1") << "a refused host keeps its text for the outcome";
  EXPECT_EQ(refused.error().text(), "\"127.1\" is not a dotted-quad IPv4 address");
  EXPECT_EQ(Host().error().text(), "missing host");

  // From an address already parsed: taken as it is, its port left to the Target.
  auto parsed = ParseAddress("[::ffff:127.0.0.1]:27015");
  ASSERT_TRUE(parsed.ok());
  const Target target{.IP = parsed.value(), .Port = parsed.value().port, .Label = "t"};
  ASSERT_TRUE(target.IP.ok());
  EXPECT_EQ(target.IP.address().ip, parsed.value().ip);
  EXPECT_EQ(target.IP.address().port, 0);
  EXPECT_EQ(target.Port, 27015);

  // An input line becomes a Target whose host is the line's own parse.
  batch::Line line;
  line.head = " mc.test:25566 ";
  line.length = line.head.size();
  auto kind = batch::classifyLine(line);
  ASSERT_TRUE(std::holds_alternative<Target>(kind));
  const Target& fromLine = std::get<Target>(kind);
  ASSERT_TRUE(fromLine.IP.ok());
  EXPECT_FALSE(fromLine.IP.address().literal);
  EXPECT_EQ(fromLine.IP.text(), "mc.test");
  EXPECT_EQ(fromLine.Port, 25566);
  EXPECT_EQ(fromLine.Label, "mc.test:25566");
}

TEST(NameServerValue, IsParsedOnceAndCarriedAsParsed) {
  EXPECT_TRUE(NameServer().empty());
  EXPECT_TRUE(NameServer("").empty() && NameServer("").ok());
  const NameServer plain = "127.0.0.1";
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.address().port, 53) << "port 53 when none is written";
  const NameServer v6 = "[::1]:5353";
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6.address().v6);
  EXPECT_EQ(v6.address().port, 5353);
  EXPECT_EQ(v6, "[::1]:5353");
  const NameServer name = "localhost";
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().text(), "invalid DNS server \"localhost\": want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT");

  // The -dns option: parsed when read, and a literal goes to the engine as it was parsed.
  cli::DnsOption option;
  ASSERT_FALSE(cli::readDnsOption("[::1]", "dns", option));
  EXPECT_EQ(option, "[::1]");
  const auto server = cli::dnsServerOf(option);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.value(), "[::1]:53");
  EXPECT_EQ(server.value().address().ip, option.address.ip);
  EXPECT_EQ(cli::readDnsOption("127.1", "dns", option),
            "invalid value \"127.1\" for flag -dns: \"127.1\" is not a dotted-quad IPv4 address");
  EXPECT_TRUE(cli::dnsServerOf(cli::DnsOption{}).value().empty());
}

}  // namespace
}  // namespace statprobe
