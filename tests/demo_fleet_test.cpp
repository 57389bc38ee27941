// SPDX-License-Identifier: MIT
// The demo server's fleet mode: every port of the range answers, over UDP
// and over TCP, from its first port to its last, on one thread or several;
// the parts a mixed fleet's ports play, as a client sees them; and the lossy
// mode, which answers a request only when it is sent again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

constexpr std::size_t kFleetPorts = 40;

class Client {
 public:
  Client(int type, uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const Bytes& data) const {
    return connected_ && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // What arrives until want bytes are there, the peer closes or 5 s pass.
  Bytes receive(std::size_t want) const {
    Bytes got;
    pollfd entry{fd_, POLLIN, 0};
    while (got.size() < want && ::poll(&entry, 1, 5000) > 0) {
      uint8_t chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  bool connected() const { return connected_; }

  // Whether the error of the socket (an ICMP port unreachable, a reset) is
  // "connection refused", once something arrives within waitMs.
  bool refused(int waitMs) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  }

  // True when nothing at all (no byte, no end, no error) arrives within waitMs.
  bool silent(int waitMs) const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, waitMs) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const Bytes kStatusRequest = hex("06 00 00 00 00 00 01  01 00");
const Bytes kQueryHandshake = hex("FE FD 09 01 02 03 04");
const Bytes kInfoRequest = concat({hex("FF FF FF FF 54"), bytes(std::string_view("Source Engine Query\0", 20))});
const Bytes kInfoChallenge = hex("FF FF FF FF 41 4B A1 7C 03");
// Long enough for any reply on loopback to have come, when it comes at all.
constexpr int kSilenceMs = 150;

TEST(DemoFleet, FirstAndLastPortAnswerEveryTransport) {
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"-threads", "3"}}) {
    SCOPED_TRACE(options.empty() ? "one thread" : "three threads");
    DemoServer fleet("source,minecraft_udp,minecraft_tcp", 20, kFleetPorts, options);
    ASSERT_EQ(fleet.lastPort() - fleet.port() + 1, static_cast<int>(kFleetPorts));

    for (const uint16_t port : {fleet.port(), fleet.lastPort()}) {
      SCOPED_TRACE(port);
      // Minecraft query handshake: the session id comes back with the token.
      const Client udp(SOCK_DGRAM, port);
      ASSERT_TRUE(udp.send(hex("FE FD 09 01 02 03 04")));
      EXPECT_TRUE(sameBytes(concat({hex("09 01 02 03 04"), bytes(std::string_view("9513307", 8))}), udp.receive(1)));

      // Minecraft status, the handshake frame cut in two: the rest and the
      // status request follow in a second write. The pause lets the server
      // read the first part alone; the answer is the same either way.
      const Client tcp(SOCK_STREAM, port);
      ASSERT_TRUE(tcp.send(hex("06 00 00")));
      ::usleep(20000);
      ASSERT_TRUE(tcp.send(hex("00 00 00 01  01 00")));
      const Bytes status = tcp.receive(12000);
      const std::string text(status.begin(), status.end());
      EXPECT_NE(text.find(R"("description":{"text":"A statprobe demo server"})"), std::string::npos);
    }
  }
}

// What a client sees of a transport of a port.
enum class Seen { Answer, Silent, Refused };

struct KindCase {
  const char* kind;
  Seen status;  // Minecraft status over TCP
  Seen query;   // Minecraft query handshake over UDP
  Seen source;  // A2S_INFO over UDP
};

// The ten ports of "mixed", in order.
constexpr KindCase kMixed[] = {
    {"java-udp-filtered", Seen::Answer, Seen::Silent, Seen::Silent},
    {"java-udp-closed", Seen::Answer, Seen::Refused, Seen::Refused},
    {"java-udp-filtered", Seen::Answer, Seen::Silent, Seen::Silent},
    {"source", Seen::Refused, Seen::Silent, Seen::Answer},
    {"java-udp-filtered", Seen::Answer, Seen::Silent, Seen::Silent},
    {"dead", Seen::Silent, Seen::Silent, Seen::Silent},
    {"java-udp-filtered", Seen::Answer, Seen::Silent, Seen::Silent},
    {"java-udp-closed", Seen::Answer, Seen::Refused, Seen::Refused},
    {"java-udp-filtered", Seen::Answer, Seen::Silent, Seen::Silent},
    {"source", Seen::Refused, Seen::Silent, Seen::Answer},
};

void expectSeen(int type, uint16_t port, const Bytes& request, Seen expected) {
  const Client client(type, port);
  if (type == SOCK_STREAM && expected == Seen::Refused) {
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(errno, ECONNREFUSED);
    return;
  }
  ASSERT_TRUE(client.send(request));
  switch (expected) {
    case Seen::Answer:
      EXPECT_FALSE(client.receive(1).empty());
      break;
    case Seen::Silent:
      EXPECT_TRUE(client.silent(kSilenceMs));
      break;
    case Seen::Refused:
      EXPECT_TRUE(client.refused(5000));
      break;
  }
}

TEST(DemoFleet, MixedPortsPlayTheirKindsOnEveryThread) {
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 20, 14, {"-fleet", "mixed", "-threads", "3"});
  // One cycle, and a port of the next one.
  for (const std::size_t i : std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13}) {
    const KindCase& want = kMixed[i % std::size(kMixed)];
    const auto port = static_cast<uint16_t>(fleet.port() + i);
    SCOPED_TRACE(std::to_string(port) + " " + want.kind);
    expectSeen(SOCK_STREAM, port, kStatusRequest, want.status);
    expectSeen(SOCK_DGRAM, port, kQueryHandshake, want.query);
    expectSeen(SOCK_DGRAM, port, kInfoRequest, want.source);
  }
}

TEST(DemoFleet, TheFleetOptionNamesItsKindsAndRefusesUnknownOnes) {
  const ProgramRun mixed = runProgram(STATPROBE_DEMO_BINARY,
                                      {"statprobe-demo", "-port", "0", "-ports", "10", "-fleet", "mixed", "-seconds", "0.1"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  const auto newline = mixed.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string expected = "fleet ";
  for (const KindCase& port : kMixed) expected += std::string(port.kind) + ",";
  expected.back() = '\n';
  EXPECT_EQ(mixed.out.substr(newline + 1), expected);

  const ProgramRun unknown =
      runProgram(STATPROBE_DEMO_BINARY, {"statprobe-demo", "-ports", "2", "-fleet", "answer,filtered", "-seconds", "0.1"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
}

TEST(DemoFleet, LossyPortAnswersEachKindOfRequestOnlyWhenItComesAgain) {
  DemoServer lossy("source,minecraft_udp,minecraft_tcp", 20, 1, {"-fleet", "source", "-lossy"});
  const Client first(SOCK_DGRAM, lossy.port());
  ASSERT_TRUE(first.send(kInfoRequest));
  EXPECT_TRUE(first.silent(kSilenceMs));
  ASSERT_TRUE(first.send(kInfoRequest));
  EXPECT_TRUE(sameBytes(kInfoChallenge, first.receive(1)));
  // The kind is the request's type: the information request with its
  // challenge is answered at once, a players request is dropped once.
  ASSERT_TRUE(first.send(concat({kInfoRequest, hex("4B A1 7C 03")})));
  EXPECT_EQ(first.receive(1).at(4), 0x49);
  const Bytes playersRequest = hex("FF FF FF FF 55 FF FF FF FF");
  ASSERT_TRUE(first.send(playersRequest));
  EXPECT_TRUE(first.silent(kSilenceMs));
  ASSERT_TRUE(first.send(playersRequest));
  EXPECT_TRUE(sameBytes(kInfoChallenge, first.receive(1)));

  // Another client (another port of this machine) is dropped once too.
  const Client second(SOCK_DGRAM, lossy.port());
  ASSERT_TRUE(second.send(kInfoRequest));
  EXPECT_TRUE(second.silent(kSilenceMs));
  ASSERT_TRUE(second.send(kInfoRequest));
  EXPECT_TRUE(sameBytes(kInfoChallenge, second.receive(1)));
}

}  // namespace
}  // namespace statprobe::testing
