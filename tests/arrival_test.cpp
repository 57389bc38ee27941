// SPDX-License-Identifier: MIT
// The time limit measures the server, not this machine's lag: a reply that
// arrived by its deadline counts however late a busy loop reads it, and one
// that arrived after it does not, on a socket of the attempt's own and on a
// socket shared by many attempts. And how a shared socket routes what comes
// in: by the server's address and port, by the tag the exchange names, and
// the port-unreachable of a closed port to the attempts that sent there; and
// how it tells bytes no protocol reads from a late or stale reply of ours.
//
// A busy loop is a handler that keeps the loop's thread past the deadline:
// whether the reply is sent before or after that spin decides the outcome,
// so no test here depends on how fast the machine is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "internal/datagram_hub.h"
#include "internal/connection.h"
#include "registry.h"
#include "support/blocking_connection.h"
#include "support/hex.h"

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::runOn;

constexpr Duration kLimit = 30ms;

// A UDP server on loopback driven by the test's own thread: it takes a
// request and answers to wherever it came from.
class Server {
 public:
  Server() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const timeval wait{2, 0};  // a bound on every receive, never reached when all is well
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Server() { ::close(fd_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }

  // The next request; who sent it is where replies go.
  Bytes take() {
    uint8_t buffer[2048];
    peerLength_ = sizeof peer_;
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
    return got > 0 ? Bytes(buffer, buffer + got) : Bytes{};
  }
  void reply(const Bytes& datagram) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), peerLength_);
  }
  // The same, from a socket on another port.
  void replyFromElsewhere(const Bytes& datagram) const {
    Server other;
    ::sendto(other.fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), peerLength_);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
};

// Keeps the loop's thread until the time has passed.
void spinPast(Clock::time_point until) {
  while (Clock::now() <= until) {
  }
}

Address loopback() { return ParseHost("127.0.0.1").value(); }

// One connection on the test's loop: of its own, or on the hub.
struct OpenConnection {
  OpenConnection(asio::io_context& loop, DatagramHub* hub, uint16_t port, bool tagged = false,
                 std::span<const ReplyHead> heads = {})
      : loop_(loop), helper(loop.get_executor()) {
    Result<void> opened = Error("not run");
    if (hub != nullptr) {
      opened = runOn(loop, helper.Dial("udp", loopback(), port, kLimit, nullptr, hub, {tagged, heads}));
    } else {
      opened = runOn(loop, helper.Initialize("udp", "127.0.0.1", port, kLimit, nullptr));
    }
    EXPECT_TRUE(opened.ok()) << opened.error().text();
  }
  void send(const Bytes& request) { EXPECT_TRUE(runOn(loop_, helper.Send(request)).ok()); }
  std::string receive() {
    auto got = runOn(loop_, helper.Receive());
    return got.ok() ? testing::toHex(got.value().GetBuffer()) : got.error().text();
  }
  asio::io_context& loop_;
  Connection helper;
};

// Runs handler once the loop has started the connection's receive.
void whileReceiving(asio::io_context& loop, std::function<void()> handler) {
  auto timer = std::make_shared<asio::steady_timer>(loop, 1ms);
  timer->async_wait([timer, handler = std::move(handler)](const boost::system::error_code&) { handler(); });
}

const Bytes kRequest = {0x01, 0x02};
const Bytes kReply = {0xAA, 0xBB};

class BusyLoop : public ::testing::TestWithParam<bool> {
 protected:
  bool shared() const { return GetParam(); }
  asio::io_context loop_;
  DatagramHub hub_{loop_.get_executor()};
};

TEST_P(BusyLoop, AReplyThatArrivedInTimeCountsThoughTheLoopReadsItLate) {
  Server server;
  OpenConnection connection(loop_, shared() ? &hub_ : nullptr, server.port());
  connection.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  whileReceiving(loop_, [&] {
    server.reply(kReply);  // arrives now, within the limit
    spinPast(Clock::now() + kLimit + 20ms);
  });
  EXPECT_EQ(connection.receive(), "AA BB");
}

TEST_P(BusyLoop, AReplyThatArrivedAfterTheDeadlineIsATimeOutHoweverTheLoopReadsIt) {
  Server server;
  OpenConnection connection(loop_, shared() ? &hub_ : nullptr, server.port());
  connection.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  whileReceiving(loop_, [&] {
    spinPast(Clock::now() + kLimit + 20ms);
    server.reply(kReply);  // arrives after the deadline, before the loop looks
  });
  EXPECT_EQ(connection.receive(), "read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

INSTANTIATE_TEST_SUITE_P(Sockets, BusyLoop, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "shared" : "own"; });

TEST(BusyLoopStream, BytesThatArrivedInTimeCountOnATcpConnection) {
  // A loopback listener the test accepts on and writes to from the spin.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  asio::io_context loop;
  Connection helper(loop.get_executor());
  ASSERT_TRUE(runOn(loop, helper.Initialize("tcp", "127.0.0.1", ntohs(address.sin_port), kLimit, nullptr)).ok());
  const int server = ::accept(listener, nullptr, nullptr);
  whileReceiving(loop, [&] {
    (void)::write(server, "\xAA\xBB", 2);
    spinPast(Clock::now() + kLimit + 20ms);
  });
  const auto got = runOn(loop, helper.Receive());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(testing::toHex(got.value().GetBuffer()), "AA BB");
  ::close(server);
  ::close(listener);
}

// --- the kernel's stamps -------------------------------------------------------

// A bound IPv4 UDP socket on loopback, stamped or not.
int boundSocket(bool stamped) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (stamped) stampArrivals(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

TEST(ArrivalStamps, AHubKeepsTheKernelStampingArrivalsFromItsStart) {
  // Until the kernel stamps on arrival, the first replies of a run would be
  // stamped when the loop reads them.
  asio::io_context loop;
  DatagramHub hub(loop.get_executor());
  hub.HoldArrivalStamps();
  EXPECT_EQ(hub.Sockets(), 1u);
  const int fd = boundSocket(true);
  EXPECT_TRUE(stampsOnArrival(fd));
  ::close(fd);
}

TEST(ArrivalStamps, ASocketWithoutStampsIsNotTakenForOneWithThem) {
  const int fd = boundSocket(false);
  EXPECT_FALSE(stampsOnArrival(fd));
  ::close(fd);
}

// --- routing on a shared socket ----------------------------------------------

class SharedSocket : public ::testing::Test {
 protected:
  asio::io_context loop_;
  DatagramHub hub_{loop_.get_executor()};
};

TEST_F(SharedSocket, AReplyFromAnotherPortOfTheServersHostIsNotTheServers) {
  Server server;
  OpenConnection connection(loop_, &hub_, server.port());
  connection.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  server.replyFromElsewhere(kReply);
  EXPECT_EQ(connection.receive(), "read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

TEST_F(SharedSocket, TaggedRepliesGoToTheirExchangeAndAWrongTagToNone) {
  Server server;
  OpenConnection tagged(loop_, &hub_, server.port(), true);
  OpenConnection other(loop_, &hub_, server.port(), true);
  const uint8_t tag[] = {0x01, 0x02, 0x03, 0x04};
  const uint8_t otherTag[] = {0x0A, 0x0B, 0x0C, 0x0D};
  tagged.helper.ExpectReplies({.InRequest = 0, .InReply = 1, .Width = std::size(tag)}, tag);
  other.helper.ExpectReplies({.InRequest = 0, .InReply = 1, .Width = std::size(otherTag)}, otherTag);
  EXPECT_EQ(hub_.Sockets(), 1u) << "tagged exchanges with one server share a socket";
  tagged.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  other.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  server.reply({0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE});  // other's
  server.reply({0x09, 0x01, 0x02, 0x03, 0x05, 0xEE});  // no one's: a wrong session id
  server.reply({0x09, 0x01, 0x02, 0x03, 0x04, 0xFF});  // tagged's
  EXPECT_EQ(tagged.receive(), "09 01 02 03 04 FF");
  EXPECT_EQ(other.receive(), "09 0A 0B 0C 0D EE");
  EXPECT_EQ(tagged.receive(), "read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

TEST_F(SharedSocket, ADatagramNoExchangeClaimsReachesNone) {
  // A refusal without the session id is no A2S reply either: neither the
  // Minecraft query nor the Source exchange of the same server takes it.
  static constexpr ReplyHead kA2s[] = {{0xFF, 0xFF, 0xFF, 0xFF}};
  Server server;
  OpenConnection query(loop_, &hub_, server.port(), true);
  OpenConnection source(loop_, &hub_, server.port(), false, kA2s);
  const uint8_t tag[] = {0x01, 0x02, 0x03, 0x04};
  query.helper.ExpectReplies({.InRequest = 0, .InReply = 1, .Width = std::size(tag)}, tag);
  query.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  source.send(kRequest);
  ASSERT_EQ(server.take(), kRequest);
  server.reply({0x00, 0x00, 0x00, 0x00, 0x00});
  server.reply({0xFF, 0xFF, 0xFF, 0xFF, 0x41});
  EXPECT_EQ(source.receive(), "FF FF FF FF 41");
  EXPECT_EQ(query.receive(), "read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
}

TEST_F(SharedSocket, ALateReplyOfAnEndedExchangeIsNotTheNextOnesOwn) {
  // A target twice in a row, or tried again: the second untagged exchange
  // with a server goes out on another socket at once, where the first
  // one's late replies cannot reach it.
  Server server;
  {
    OpenConnection first(loop_, &hub_, server.port());
    first.send({0x01});
    ASSERT_EQ(server.take(), Bytes{0x01});
  }
  whileReceiving(loop_, [&] { server.reply({0x11}); });  // the first one's reply, late
  OpenConnection second(loop_, &hub_, server.port());
  second.send({0x02});
  ASSERT_EQ(server.take(), Bytes{0x02});
  server.reply({0x22});
  EXPECT_EQ(second.receive(), "22");
  EXPECT_EQ(hub_.Sockets(), 2u) << "a descriptor more for it, rather than a wait";
}

TEST_F(SharedSocket, UntaggedExchangesWithOneServerGetSocketsOfTheirOwn) {
  Server server;
  OpenConnection first(loop_, &hub_, server.port());
  OpenConnection second(loop_, &hub_, server.port());
  EXPECT_EQ(hub_.Sockets(), 2u);
  first.send({0x01});
  ASSERT_EQ(server.take(), Bytes{0x01});
  server.reply({0x11});
  second.send({0x02});
  ASSERT_EQ(server.take(), Bytes{0x02});
  server.reply({0x22});
  EXPECT_EQ(first.receive(), "11");
  EXPECT_EQ(second.receive(), "22");
}

TEST_F(SharedSocket, AClosedPortFailsAtOnceAsOnASocketOfItsOwn) {
  uint16_t closed = 0;
  {
    Server gone;
    closed = gone.port();
  }
  OpenConnection own(loop_, nullptr, closed);
  own.send(kRequest);
  const std::string expected = own.receive();
  EXPECT_EQ(expected, "read udp 127.0.0.1:" + std::to_string(closed) + ": connection refused");
  OpenConnection shared(loop_, &hub_, closed);
  OpenConnection unrelated(loop_, &hub_, closed, true);  // has sent nothing: no error is its
  shared.send(kRequest);
  EXPECT_EQ(shared.receive(), expected) << "the port-unreachable, not the deadline";
  EXPECT_EQ(unrelated.receive(), "read udp 127.0.0.1:" + std::to_string(closed) + ": i/o timeout");
}

TEST_F(SharedSocket, ASocketOpenedForAClashClosesWhenIdle) {
  Server server;
  {
    OpenConnection first(loop_, &hub_, server.port(), true);
    OpenConnection second(loop_, &hub_, server.port());
    OpenConnection third(loop_, &hub_, server.port());
    EXPECT_EQ(hub_.Sockets(), 2u);
  }
  EXPECT_EQ(hub_.Sockets(), 1u) << "the first socket of a family stays for the next attempts";
}

// --- garbage on a shared socket ----------------------------------------------

// A hub that knows how every protocol's replies begin, as the engine's does.
class SharedSocketWithGarbage : public ::testing::Test {
 protected:
  OpenConnection tagged(const Server& server, const Bytes& tag) {
    OpenConnection connection(loop_, &hub_, server.port(), true);
    connection.helper.ExpectReplies({.InRequest = 0, .InReply = 1, .Width = tag.size()}, tag);
    return connection;
  }
  std::string timedOut(const Server& server) const {
    return "read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout";
  }
  std::string unreadable(const Server& server) const {
    return "read udp 127.0.0.1:" + std::to_string(server.port()) + ": unreadable reply";
  }
  asio::io_context loop_;
  DatagramHub hub_{loop_.get_executor(), knownReplyLeads()};
};

// Begins as no protocol's reply: what an HTTP or SSH port, or another game, sends.
const Bytes kGarbage = {0x47, 0x41, 0x52, 0x42, 0x41, 0x47, 0x45};
const Bytes kTag = {0x01, 0x02, 0x03, 0x04};
const Bytes kOtherTag = {0x0A, 0x0B, 0x0C, 0x0D};

TEST_F(SharedSocketWithGarbage, BytesNoProtocolReadsFailTheExchangesThatSentThereAndNoOther) {
  Server server;
  OpenConnection garbled = tagged(server, kTag);
  OpenConnection answered = tagged(server, kOtherTag);
  const Bytes unsentTag = {0x05, 0x06, 0x07, 0x08};
  OpenConnection unsent = tagged(server, unsentTag);
  garbled.send(kTag);
  ASSERT_EQ(server.take(), kTag);
  answered.send(kOtherTag);
  ASSERT_EQ(server.take(), kOtherTag);
  server.reply(kGarbage);
  server.reply({0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE});  // answered's own, after the garbage
  Server elsewhere;
  OpenConnection otherServer = tagged(elsewhere, kTag);
  otherServer.send(kTag);
  ASSERT_EQ(elsewhere.take(), kTag);
  EXPECT_EQ(garbled.receive(), unreadable(server));
  EXPECT_EQ(answered.receive(), "09 0A 0B 0C 0D EE") << "a reply of its own still counts";
  EXPECT_EQ(unsent.receive(), timedOut(server)) << "it had asked nothing";
  EXPECT_EQ(otherServer.receive(), timedOut(elsewhere)) << "another server's exchange";
}

TEST_F(SharedSocketWithGarbage, AStaleReplyOfAnyProtocolIsNoGarbage) {
  const Bytes kStale[] = {
      {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x31, 0x00},  // a query handshake of another session
      {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00},        // a full stat of another session
      {0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},  // a Bedrock pong of another ping
      {0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11},        // an A2S reply, or a Quake 3 one
      {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00},        // a part of an A2S split set
  };
  for (const Bytes& stale : kStale) {
    SCOPED_TRACE(testing::toHex(stale));
    Server server;
    OpenConnection connection = tagged(server, kTag);
    connection.send(kTag);
    ASSERT_EQ(server.take(), kTag);
    server.reply(stale);
    EXPECT_EQ(connection.receive(), timedOut(server));
  }
}

TEST_F(SharedSocketWithGarbage, GarbageCountsByItsArrivalNotByWhenABusyLoopReadsIt) {
  for (const bool inTime : {true, false}) {
    SCOPED_TRACE(inTime ? "in time" : "late");
    Server server;
    OpenConnection connection = tagged(server, kTag);
    connection.send(kTag);
    ASSERT_EQ(server.take(), kTag);
    whileReceiving(loop_, [&] {
      if (inTime) server.reply(kGarbage);
      spinPast(Clock::now() + kLimit + 20ms);
      if (!inTime) server.reply(kGarbage);  // after the deadline, before the loop looks
    });
    EXPECT_EQ(connection.receive(), inTime ? unreadable(server) : timedOut(server));
  }
}

}  // namespace
}  // namespace statprobe::internal
