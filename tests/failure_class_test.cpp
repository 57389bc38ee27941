// SPDX-License-Identifier: MIT
// A failed target's class comes from all of its attempts, most telling
// first: bytes that were no game reply (decode), then a closed port
// (refused), then silence (timeout). Its text stays the highest-ranked
// attempt's, as the single command prints it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/detect_one.h"
#include "support/hex.h"
#include "support/hostile_server.h"
#include "support/script.h"
#include "support/scripted_peer.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 200ms;

// No protocol reads these bytes. Over UDP they begin as a Source reply, of
// a type no request asks for: the many-servers path hands a datagram only
// to an attempt whose session id or reply head it carries, and the
// Minecraft query's attempt never sees them there.
const Bytes kGarbage = hex("47 41 52 42 41 47 45 00 13 37 DE AD BE EF");
const Bytes kUdpGarbage = hex("FF FF FF FF 58 47 41 52 42 41 47 45 00 13 37");
// What an HTTP server answers a request it cannot read, then it closes.
const std::string kHttpRefusal =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// A server of the case, kept alive by the test, and its port.
struct Peer {
  std::shared_ptr<void> server;
  uint16_t port = 0;
};

Peer hostile(bool udpGarbage, std::optional<Bytes> tcp) {
  HostileServer::Script script;
  if (udpGarbage) {
    script.udp = [](RequestKind, const Bytes&) -> std::vector<Datagram> { return {{0ms, kUdpGarbage}}; };
  } else {
    script.udp = [](RequestKind, const Bytes&) -> std::vector<Datagram> { return {}; };
  }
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
    {"garbage on every protocol", [] { return hostile(true, kGarbage); }, ErrorKind::Decode,
     {ErrorKind::Timeout, ErrorKind::Decode, ErrorKind::Decode}},
    {"garbage on udp, tcp closed", [] { return hostile(true, std::nullopt); }, ErrorKind::Decode,
     {ErrorKind::Timeout, ErrorKind::Decode, ErrorKind::Refused}},
    {"an HTTP port", httpPort, ErrorKind::Decode, {ErrorKind::Refused, ErrorKind::Refused, ErrorKind::Decode}},
    {"udp silent, tcp closed", [] { return hostile(false, std::nullopt); }, ErrorKind::Refused,
     {ErrorKind::Timeout, ErrorKind::Timeout, ErrorKind::Refused}},
    {"silent everywhere", [] { return hostile(false, Bytes{}); }, ErrorKind::Timeout,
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

}  // namespace
}  // namespace statprobe::testing
