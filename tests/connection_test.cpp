// SPDX-License-Identifier: MIT
#include "internal/connection.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "support/blocking_connection.h"
#include "support/paired_peer.h"
#include "support/scripted_peer.h"

namespace statprobe::internal {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::PairedPeer;
using testing::ScriptedPeer;
using testing::sameBytes;
using Connection = testing::BlockingConnection;

// Drives connections through dial, send, receive and close, and checks both the data handed back
// and the exact error texts. Reads and deadlines run against a PairedPeer, datagram sizes and
// stream joining against a ScriptedPeer on real loopback sockets; both play a list of steps while
// the test drives a BlockingConnection. The address tests check how a typed host becomes something
// to dial. The descriptor test runs internal::Connection on its own io_context, because a timer
// has to free a descriptor while the dial is still waiting.
constexpr auto kTcp = testing::Transport::Tcp;
constexpr auto kUdp = testing::Transport::Udp;

// Each byte is its index times 7, kept to eight bits, so index 37 gives 259 - 256 = 3. As 7 is
// odd, all 256 values pass before the pattern repeats, and data shifted by anything but a multiple
// of 256 bytes is noticed.
Bytes filled(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
  return data;
}

Connection connected(std::string_view network, uint16_t port, Duration timeout = 500ms) {
  Connection connection;
  const auto opened = connection.Initialize(network, "127.0.0.1", port, timeout);
  // An EXPECT because ASSERT needs a function that returns void. After a failed dial the
  // connection is still returned, with the failure recorded.
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  return connection;
}

// A loopback port nobody listens on.
uint16_t closedPort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  // The zeroed address leaves the port at 0, which has the kernel pick a free one; getsockname
  // then reads it back before the socket is closed. TCP and UDP ports are separate, hence the type
  // parameter.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Reads and deadlines against a paired peer; dials, datagram boundaries and
// sizes as UDP has them, and the kernel's refusals over real loopback
// sockets further down.

TEST(StreamReceive, ShortReadReturnsAtOnce) {
  PairedPeer peer(kTcp, {testing::send(filled(100))});
  // The limit is well above the 2 s checked below, so a Receive that waited for more bytes until
  // its deadline would be told apart from one that returned with what it had.
  Connection& connection = peer.connect(5s);
  const auto start = Clock::now();
  auto packet = connection.Receive();
  ASSERT_TRUE(packet.ok()) << packet.error().text();
  EXPECT_TRUE(sameBytes(filled(100), packet.value().GetBuffer()));
  EXPECT_LT(Clock::now() - start, 2s);
  (void)connection.Close();
}

TEST(StreamReceive, FullChunkOnOpenStreamTimesOut) {
  // 2048 bytes fill one read completely, so Receive cannot tell whether more is coming and reads
  // again. The peer stays open and silent, and that second read runs into the 200 ms limit: the
  // outcome is an error, not the bytes already read.
  PairedPeer peer(kTcp, {testing::send(filled(2048))});
  Connection& connection = peer.connect(200ms);
  auto packet = connection.Receive();
  ASSERT_FALSE(packet.ok());
  EXPECT_EQ(packet.error().text(), "read tcp 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
  (void)connection.Close();
}

TEST(StreamReceive, FullChunkThenEndOfStream) {
  // The same full chunk, but now the second read finds the end of the stream, which completes the
  // packet.
  PairedPeer peer(kTcp, {testing::send(filled(2048)), testing::closeConnection()});
  Connection& connection = peer.connect(500ms);
  auto packet = connection.Receive();
  ASSERT_TRUE(packet.ok()) << packet.error().text();
  EXPECT_EQ(packet.value().Length(), 2048);
  (void)connection.Close();
}

TEST(StreamReceive, EverythingThatHasArrivedInChunks) {
  // 3000 bytes are a full chunk of 2048 and a short one of 952; the short one ends the packet
  // without a wait for the end of the stream.
  PairedPeer peer(kTcp, {testing::send(filled(3000))});
  Connection& connection = peer.connect(500ms);
  auto packet = connection.Receive();
  ASSERT_TRUE(packet.ok()) << packet.error().text();
  EXPECT_TRUE(sameBytes(filled(3000), packet.value().GetBuffer()));
  (void)connection.Close();
}

TEST(StreamReceive, EndOfStreamWithNothingIsAnEmptyPacket) {
  PairedPeer peer(kTcp, {testing::closeConnection()});
  Connection& connection = peer.connect(500ms);
  auto packet = connection.Receive();
  // An end without data is a success with length 0, so a caller that needs a reply must look at
  // the length.
  ASSERT_TRUE(packet.ok()) << packet.error().text();
  EXPECT_EQ(packet.value().Length(), 0);
  (void)connection.Close();
}

TEST(Deadlines, ZeroTimeLimitFailsEverySendAndReceiveAtOnce) {
  PairedPeer peer(kTcp, {testing::send(filled(10))});
  // The deadline has passed by the time of the first operation. Receive must fail as well, even
  // though the peer has sent ten bytes that could be read.
  Connection& connection = peer.connect(0ms);
  const std::string where = "tcp 127.0.0.1:" + std::to_string(peer.port());
  const auto sent = connection.Send(testing::hex("00"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "write " + where + ": i/o timeout");
  // The failed Send does not change what Receive reports: it meets its own deadline and says read
  // where the other said write.
  const auto received = connection.Receive();
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().text(), "read " + where + ": i/o timeout");
  (void)connection.Close();
}

TEST(Deadlines, LargestTimeLimitIsAVeryLongOneNotOneInThePast) {
  PairedPeer peer(kUdp, {testing::receive(), testing::send(filled(4))});
  // Counted in nanoseconds this is the last whole millisecond below the signed 64-bit maximum,
  // 9223372036854775807. Added to a present time in that unit it would overflow, and a wrapped
  // deadline would make the Send below time out at once.
  Connection& connection = peer.connect(std::chrono::milliseconds(9223372036854));
  ASSERT_TRUE(connection.Send(testing::hex("00")).ok());
  auto packet = connection.Receive();
  ASSERT_TRUE(packet.ok()) << packet.error().text();
  EXPECT_EQ(packet.value().Length(), 4);
  (void)connection.Close();
}

TEST(DatagramReceive, EveryDatagramOfAFloodInOrder) {
  // Far more than a datagram socket pair holds at once: the peer waits for
  // the reads rather than losing a step.
  constexpr int kCount = 3000;
  std::vector<testing::Step> flood;
  // Each datagram is 64 copies of the low byte of its index, so a lost or swapped neighbour shows;
  // numbers 0 and 256 look alike.
  for (int i = 0; i < kCount; ++i) flood.push_back(testing::send(Bytes(64, static_cast<uint8_t>(i))));
  PairedPeer peer(kUdp, flood);
  Connection& connection = peer.connect(2s);
  for (int i = 0; i < kCount; ++i) {
    auto packet = connection.Receive();
    ASSERT_TRUE(packet.ok()) << i << ": " << packet.error().text();
    ASSERT_TRUE(sameBytes(Bytes(64, static_cast<uint8_t>(i)), packet.value().GetBuffer())) << i;
  }
  (void)connection.Close();
}

// Over real loopback sockets.

TEST(Sends, TwoSendsAreTwoDatagramsOrOneStream) {
  // Each receive step takes one datagram, so the two sends must arrive as two entries of 2 bytes
  // and 1 byte.
  ScriptedPeer udpPeer(kUdp, {testing::receive(), testing::receive()});
  Connection udp = connected("udp", udpPeer.port());
  ASSERT_TRUE(udp.Send(testing::hex("01 02")).ok());
  ASSERT_TRUE(udp.Send(testing::hex("03")).ok());
  const auto datagrams = udpPeer.received();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(sameBytes(testing::hex("01 02"), datagrams[0]));
  EXPECT_TRUE(sameBytes(testing::hex("03"), datagrams[1]));
  (void)udp.Close();

  // One step that asks for three bytes, because a stream keeps no boundary between writes:
  // separate reads could find 2 and then 1, or all 3 together.
  ScriptedPeer tcpPeer(kTcp, {testing::receive(3)});
  Connection tcp = connected("tcp", tcpPeer.port());
  ASSERT_TRUE(tcp.Send(testing::hex("01 02")).ok());
  ASSERT_TRUE(tcp.Send(testing::hex("03")).ok());
  const auto stream = tcpPeer.received();
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_TRUE(sameBytes(testing::hex("01 02 03"), stream[0]));
  (void)tcp.Close();
}

TEST(DatagramReceive, OneWholeDatagramHoweverLong) {
  // An empty datagram is a packet and not an end of stream; 3000 is more than one 2048-byte chunk;
  // 65507 is the largest UDP payload over IPv4, 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3000}, std::size_t{65507}}) {
    // The second datagram of 5 bytes shows that the first Receive took exactly one: nothing of the
    // next was joined to it, and no remainder of the first is left over.
    ScriptedPeer peer(kUdp, {testing::receive(), testing::send(filled(size)), testing::send(filled(5))});
    Connection connection = connected("udp", peer.port());
    // The peer's script starts with a receive, since a datagram socket learns where to reply from
    // what reaches it.
    ASSERT_TRUE(connection.Send(testing::hex("00")).ok());
    auto packet = connection.Receive();
    ASSERT_TRUE(packet.ok()) << packet.error().text();
    EXPECT_TRUE(sameBytes(filled(size), packet.value().GetBuffer())) << size;
    auto next = connection.Receive();
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next.value().Length(), 5);
    (void)connection.Close();
  }
}

TEST(ConnectionFailures, NamedByOperationNetworkAndAddress) {
  const uint16_t tcpPort = closedPort(SOCK_STREAM);
  Connection tcp;
  const auto refused = tcp.Initialize("tcp", "127.0.0.1", tcpPort, 500ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + std::to_string(tcpPort) + ": connection refused");

  const uint16_t udpPort = closedPort(SOCK_DGRAM);
  // Dialling UDP sends nothing, so it succeeds even on a closed port. The datagram sent next draws
  // the refusal, and the kernel reports it at the following Receive.
  Connection udp = connected("udp", udpPort);
  ASSERT_TRUE(udp.Send(testing::hex("00")).ok());
  const auto unreachable = udp.Receive();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().text(), "read udp 127.0.0.1:" + std::to_string(udpPort) + ": connection refused");
  (void)udp.Close();
}

TEST(Addresses, IPv6LiteralsNeedBrackets) {
  Connection bare;
  // Joined with its port this becomes ::1:25565, where nothing marks which colon starts the port.
  const auto rejected = bare.Initialize("udp", "::1", 25565, 500ms);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().text(), "dial udp ::1:25565: too many colons in address");

  Connection bracketed;
  const auto opened = bracketed.Initialize("udp", "[::1]", 25565, 500ms);
  // Only an address family error skips the test; any other failure goes on to the assertion below
  // and fails it.
  if (!opened.ok() && opened.error().text().find("address family") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 on this machine: " << opened.error().text();
  }
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(bracketed.GetIP(), "[::1]");
  EXPECT_EQ(bracketed.GetPort(), 25565);
  (void)bracketed.Close();
}

TEST(Addresses, MalformedAddressTextsSayWhy) {
  // The second text is the whole message, with port 9 already joined to the host: "[::1]:7" is
  // judged as [::1]:7:9. In the last row the escape byte is shown as \x1b, while the complaint is
  // about the [ after it.
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "dial udp ::1:9: too many colons in address"},
      {"[::1", "dial udp [::1:9: missing ']' in address"},
      {"[::1]x", "dial udp [::1]x:9: missing port in address"},
      {"[::1]:7", "dial udp [::1]:7:9: too many colons in address"},
      {"a[b", "dial udp a[b:9: unexpected '[' in address"},
      {"a]b", "dial udp a]b:9: unexpected ']' in address"},
      {"x\x1b[31m", "dial udp x\\x1b[31m:9: unexpected '[' in address"},
  };
  for (const auto& [ip, expected] : cases) {
    Connection connection;
    const auto opened = connection.Initialize("udp", ip, 9, 500ms);
    ASSERT_FALSE(opened.ok()) << ip;
    EXPECT_EQ(opened.error().text(), expected);
  }
}

TEST(Addresses, TheSingleCommandsHostRulesMakeOneDialTarget) {
  // What the system's resolver reads as an address is one, zone and all.
  const DialTarget short4 = DialTarget::Typed("127.1", 9);
  // Empty for a usable host; otherwise it holds the reason, as the last check of this test shows.
  ASSERT_FALSE(short4.malformed);
  ASSERT_EQ(short4.literals.size(), 1u);
  // The last part of a short address fills the remaining three bytes, so 127.1 is 127.0.0.1. The
  // batch list refuses this same spelling.
  EXPECT_EQ(short4.literals.front().to_string(), "127.0.0.1");
  EXPECT_EQ(short4.host.host, "127.1") << "messages name it as typed";
  const DialTarget zoned = DialTarget::Typed("[fe80::1%1]", 9);
  ASSERT_EQ(zoned.literals.size(), 1u);
  // The zone after the % ends up as the scope id of the address, which a link-local address needs
  // to name its interface.
  EXPECT_EQ(zoned.literals.front().to_v6().scope_id(), 1u);
  // The brackets go from a name; messages keep them.
  const DialTarget bracketed = DialTarget::Typed("[mc.test]", 9);
  EXPECT_FALSE(bracketed.host.literal);
  // name() has no brackets, while host.host keeps the typed form for messages.
  EXPECT_EQ(bracketed.name(), "mc.test");
  EXPECT_EQ(bracketed.host.host, "[mc.test]");
  // A strict address is one as it was parsed.
  const DialTarget strict = DialTarget(ParseAddress("mc.test:9").value());
  EXPECT_EQ(strict.name(), "mc.test");
  EXPECT_FALSE(strict.malformed);
  EXPECT_EQ(DialTarget::Typed("a[b", 9).malformed, "unexpected '[' in address");
}

TEST(Addresses, HostNamesFromTheHostsFile) {
  Connection connection;
  // A datagram dial sends nothing, so only the resolution is exercised.
  const auto opened = connection.Initialize("udp", "localhost", 9, 500ms);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Gives back the name that was passed in, not the address it resolved to.
  EXPECT_EQ(connection.GetIP(), "localhost");
  (void)connection.Close();
}

// Every descriptor the process may open taken, while it lives; Free() gives
// one back.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // At most 256, so that few descriptors have to be taken, and never above the limit already in
    // force.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // dup hands out the lowest free number each time and fails once none is left below the limit,
    // which ends the loop.
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    // Closes what is still held, then the old limit comes back, so later tests find the process as
    // it was.
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void Free() {
    // With nothing held, Free does nothing.
    if (taken_.empty()) return;
    ::close(taken_.back());
    // Forgotten as soon as it is closed: the number may be reused for the dial's socket, and the
    // destructor would otherwise close that one.
    taken_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A TCP dial on a loop, its result once the loop has run dry.
std::optional<Result<void>> dialWhile(boost::asio::io_context& loop, uint16_t port, Duration timeout,
                                      internal::Connection& connection) {
  // Stays empty if the coroutine never finishes, which the callers check before they look at the
  // result.
  std::optional<Result<void>> result;
  boost::asio::co_spawn(
      loop,
      [&]() -> awaitable<void> { result = co_await connection.Initialize("tcp", "127.0.0.1", port, timeout, nullptr); },
      boost::asio::detached);
  // Returns when no work is left. The lambda above borrows this function's parameters and result,
  // which therefore have to live until then; a timer the caller has set on the same loop fires in
  // here too.
  loop.run();
  return result;
}

TEST(DescriptorShortage, ADialWaitsForADescriptorFreedBeforeItsDeadline) {
  // Before, a dial that found every descriptor taken failed at once, and
  // the sweep ran its whole target again: its UDP attempts too.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into the backlog, so the dial can succeed although nothing
  // here accepts.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  {
    // The loop comes before AllDescriptorsTaken because an io_context opens descriptors of its
    // own, and there would be none left for them.
    boost::asio::io_context loop;
    internal::Connection connection(loop.get_executor());
    connection.WaitForDescriptors(true);
    AllDescriptorsTaken taken;
    // Another attempt ends (a turn of the loop after the dial found none).
    boost::asio::steady_timer other(loop, 30ms);
    // Gives one descriptor back after 30 ms, far inside the 5 s limit, and the waiting dial needs
    // just that one for its socket.
    other.async_wait([&](const boost::system::error_code&) { taken.Free(); });
    const auto dialled = dialWhile(loop, port, 5s, connection);
    ASSERT_TRUE(dialled.has_value());
    EXPECT_TRUE(dialled->ok()) << dialled->error().text();
    (void)connection.Close();
  }
  {
    // None is freed: at its deadline the dial fails as this machine's
    // shortage (the sweep tries the target again), not as a time-out.
    boost::asio::io_context loop;
    internal::Connection connection(loop.get_executor());
    connection.WaitForDescriptors(true);
    AllDescriptorsTaken taken;
    // No timer frees anything here, so the wait lasts the full 50 ms.
    const auto dialled = dialWhile(loop, port, 50ms, connection);
    ASSERT_TRUE(dialled.has_value());
    ASSERT_FALSE(dialled->ok());
    EXPECT_TRUE(dialled->error().local()) << dialled->error().text();
    // The same text as for a dial that does not wait; only the time at which it fails differs.
    EXPECT_EQ(dialled->error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": too many open files");
  }
  {
    // Unless told to wait (the single command), it fails at once.
    boost::asio::io_context loop;
    internal::Connection connection(loop.get_executor());
    AllDescriptorsTaken taken;
    boost::asio::steady_timer other(loop, 30ms);
    // The same 30 ms timer as in the first block: a dial that waited would have succeeded, so the
    // error shows that this one did not wait.
    other.async_wait([&](const boost::system::error_code&) { taken.Free(); });
    const auto dialled = dialWhile(loop, port, 5s, connection);
    ASSERT_TRUE(dialled.has_value());
    ASSERT_FALSE(dialled->ok());
    EXPECT_EQ(dialled->error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": too many open files");
  }
  ::close(listener);
}

}  // namespace
}  // namespace statprobe::internal
