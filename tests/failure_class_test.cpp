// SPDX-License-Identifier: MIT
// A failed target's class comes from all of its attempts, most telling
// first: bytes that were no game reply (decode), then a closed port
// (refused), then silence (timeout). Its text stays the highest-ranked
// attempt's, as the single command prints it. On shared UDP sockets, bytes
// that begin as no protocol's reply are that class too, where a stale reply
// of ours is not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "query.h"
#include "support/detect_one.h"
#include "support/hex.h"
#include "support/hostile_server.h"
#include "support/script.h"
#include "support/scripted_peer.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 200ms;

// No protocol reads these bytes, nor does any protocol's reply begin so.
const Bytes kGarbage = hex("47 41 52 42 41 47 45 00 13 37 DE AD BE EF");
// These begin as a Source reply, of a type no request asks for: the
// many-servers path hands them to the Source attempt alone, and the
// Minecraft query's attempt takes them for a reply of another exchange.
const Bytes kUdpGarbage = hex("FF FF FF FF 58 47 41 52 42 41 47 45 00 13 37");
// What an HTTP server answers a request it cannot read, then it closes.
const std::string kHttpRefusal =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// A server of the case, kept alive by the test, and its port.
struct Peer {
  std::shared_ptr<void> server;
  uint16_t port = 0;
};

// Answers every UDP request with udp (none: silence), and every TCP
// connection with tcp (none: refused).
Peer hostile(std::optional<Bytes> udp, std::optional<Bytes> tcp) {
  HostileServer::Script script;
  script.udp = [udp = std::move(udp)](RequestKind, const Bytes&) -> std::vector<Datagram> {
    if (!udp) return {};
    return {{0ms, *udp}};
  };
  script.tcp = std::move(tcp);
  auto server = std::make_shared<HostileServer>(std::move(script));
  return {server, server->port()};
}

// Only a TCP listener, which sends an HTTP refusal and closes: the UDP port
// of the same number is closed.
Peer httpPort() {
  auto peer = std::make_shared<ScriptedPeer>(
      Transport::Tcp, std::vector<Step>{receive(), send(bytes(kHttpRefusal)), closeConnection()});
  return {peer, peer->port()};
}

struct ClassCase {
  const char* server;
  std::function<Peer()> start;
  ErrorKind kind;
  // Each attempt's own kind in the many-servers path, in rank order:
  // minecraft_udp, source, minecraft_tcp.
  std::vector<ErrorKind> attempts;
};

const ClassCase kCases[] = {
    {"garbage on every protocol", [] { return hostile(kUdpGarbage, kGarbage); }, ErrorKind::Decode,
     {ErrorKind::Timeout, ErrorKind::Decode, ErrorKind::Decode}},
    {"garbage on udp, tcp closed", [] { return hostile(kUdpGarbage, std::nullopt); }, ErrorKind::Decode,
     {ErrorKind::Timeout, ErrorKind::Decode, ErrorKind::Refused}},
    {"garbage no reply begins with on udp, tcp closed", [] { return hostile(kGarbage, std::nullopt); },
     ErrorKind::Decode, {ErrorKind::Decode, ErrorKind::Decode, ErrorKind::Refused}},
    {"garbage no reply begins with on udp, tcp silent", [] { return hostile(kGarbage, Bytes{}); },
     ErrorKind::Decode, {ErrorKind::Decode, ErrorKind::Decode, ErrorKind::Timeout}},
    {"an HTTP port", httpPort, ErrorKind::Decode, {ErrorKind::Refused, ErrorKind::Refused, ErrorKind::Decode}},
    {"udp silent, tcp closed", [] { return hostile(std::nullopt, std::nullopt); }, ErrorKind::Refused,
     {ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Refused}},
    {"silent everywhere", [] { return hostile(std::nullopt, Bytes{}); }, ErrorKind::Timeout,
     {ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Timeout}},
};

std::string kindsOf(const std::vector<AttemptOutcome>& attempts) {
  std::string text;
  for (const AttemptOutcome& attempt : attempts) {
    text += attempt.Protocol + "=" + std::string(attempt.Err ? errorKindName(attempt.Err->kind()) : "answered") + " ";
  }
  return text;
}

std::string kindsOf(const std::vector<ErrorKind>& kinds) {
  const char* names[] = {"minecraft_udp", "source", "minecraft_tcp"};
  std::string text;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    text += std::string(names[i]) + "=" + std::string(errorKindName(kinds[i])) + " ";
  }
  return text;
}

TEST(FailureClass, ManyServersPathTakesTheMostTellingAttempt) {
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(c.server);
    const Peer peer = c.start();
    ManyOptions options;
    options.Timeout = kLimit;
    options.RecordAttempts = true;
    options.FinishEarly = false;
    const auto outcome = detectOne(Target{"127.0.0.1", peer.port, "t"}, options);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    ASSERT_FALSE(outcome.value().detection.ok());
    const Error& error = outcome.value().detection.error();
    EXPECT_EQ(errorKindName(error.kind()), errorKindName(c.kind)) << error.text();
    EXPECT_EQ(kindsOf(outcome.value().attempts), kindsOf(c.attempts));
    // The text is the highest-ranked attempt's, whatever the class.
    ASSERT_FALSE(outcome.value().attempts.empty());
    EXPECT_EQ(error.text(), outcome.value().attempts.front().Err->text());
  }
}

TEST(FailureClass, TheSingleDetectionHasTheSameClass) {
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(c.server);
    const Peer peer = c.start();
    const auto found = Detect(Request{.Game = "", .IP = "127.0.0.1", .Port = peer.port, .Timeout = kLimit});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(errorKindName(found.error().kind()), errorKindName(c.kind)) << found.error().text();
  }
}

TEST(FailureClass, AStaleReplyOfOursIsNoGarbageInTheManyServersPath) {
  // Replies of the shape of some protocol's, for a session that is none of
  // ours (ours are masked to 0F 0F 0F 0F): a late reply of an exchange
  // before, which the attempts of this one leave alone, as they do now.
  struct Stale {
    const char* reply;
    Bytes bytes;
  };
  const Stale kStale[] = {
      {"a query handshake of another session", hex("09 10 10 10 10 31 32 00")},
      {"a full stat of another session", hex("00 10 10 10 10 73 70 6C 69 74")},
      {"a Bedrock pong of another ping", hex("1C 10 10 10 10 10 10 10 10 00 00")},
  };
  for (const Stale& stale : kStale) {
    SCOPED_TRACE(stale.reply);
    const Peer peer = hostile(stale.bytes, std::nullopt);
    ManyOptions options;
    options.Timeout = kLimit;
    options.RecordAttempts = true;
    options.FinishEarly = false;
    const auto outcome = detectOne(Target{"127.0.0.1", peer.port, "t"}, options);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    ASSERT_FALSE(outcome.value().detection.ok());
    EXPECT_EQ(errorKindName(outcome.value().detection.error().kind()), "refused");
    EXPECT_EQ(kindsOf(outcome.value().attempts),
              kindsOf({ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Refused}));
  }
}

// One protocol's detection of the server at port on sockets of its own or
// on the engine's shared ones.
Outcome detectBy(std::string protocol, bool sharedSockets, uint16_t port) {
  boost::asio::io_context loop;
  auto engine = internal::Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = sharedSockets});
  EXPECT_TRUE(engine.ok());
  const std::string names[] = {std::move(protocol)};
  auto protocols = protocolsNamed(names);
  EXPECT_TRUE(protocols.ok());
  ManyOptions many;
  many.Timeout = kLimit;
  Address address = ParseHost("127.0.0.1").value();
  address.port = port;
  std::optional<Outcome> ended;
  boost::asio::co_spawn(loop, engine.value()->Detect(address, "t", protocols.value(), manySettingsOf(many)),
                        [&](std::exception_ptr, Outcome outcome) {
                          ended = std::move(outcome);
                          loop.stop();  // the engine's shared sockets would keep it running
                        });
  loop.run_for(10s);
  EXPECT_TRUE(ended);
  return ended ? std::move(*ended) : Outcome{};
}

TEST(FailureClass, UdpGarbageFailsEachProtocolOnASharedSocketAsOnOneOfItsOwn) {
  // The same text where the exchange's own one does not depend on the
  // bytes; else the shared socket's, which keeps none of them.
  const Peer peer = hostile(kGarbage, std::nullopt);
  const std::string unreadable = "read udp 127.0.0.1:" + std::to_string(peer.port) + ": unreadable reply";
  struct ByProtocol {
    const char* protocol;
    std::optional<std::string> sharedText;  // none: the own socket's
  };
  const ByProtocol kProtocols[] = {
      {"minecraft_udp", std::nullopt}, {"minecraft_bedrock", std::nullopt}, {"quake3", std::nullopt},
      {"source", unreadable},          {"goldsrc", unreadable},
  };
  for (const ByProtocol& c : kProtocols) {
    SCOPED_TRACE(c.protocol);
    const Outcome own = detectBy(c.protocol, false, peer.port);
    const Outcome shared = detectBy(c.protocol, true, peer.port);
    ASSERT_FALSE(own.detection.ok());
    ASSERT_FALSE(shared.detection.ok());
    EXPECT_EQ(errorKindName(own.detection.error().kind()), "decode") << own.detection.error().text();
    EXPECT_EQ(errorKindName(shared.detection.error().kind()), "decode") << shared.detection.error().text();
    EXPECT_EQ(shared.detection.error().text(), c.sharedText.value_or(own.detection.error().text()));
  }
}

}  // namespace
}  // namespace statprobe::testing
