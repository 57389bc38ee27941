// SPDX-License-Identifier: MIT
// The demo server's fleet mode: every port of the range answers, over UDP
// and over TCP, from its first port to its last, on one thread or several;
// the parts a mixed fleet's ports play, as a client sees them; and the lossy
// mode, which answers a request only when it is sent again; the Minecraft
// query's challenge, kept per client as the game's server keeps it, and the
// counts of -stats.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

TEST(DemoFleet, Quake3PortsAnswerTheQuake3QueriesAloneBesideOtherKinds) {
  // The usual protocols for the server, and quake3 on its own ports anyway.
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 20, 3, {"-fleet", "quake3,source,answer"});
  const Bytes getstatus = bytes("\xFF\xFF\xFF\xFFgetstatus 12345678\n");
  const auto port = [&](int i) { return static_cast<uint16_t>(fleet.port() + i); };
  expectSeen(SOCK_STREAM, port(0), kStatusRequest, Seen::Refused);
  expectSeen(SOCK_DGRAM, port(0), kQueryHandshake, Seen::Silent);
  expectSeen(SOCK_DGRAM, port(0), kInfoRequest, Seen::Silent);
  expectSeen(SOCK_DGRAM, port(1), getstatus, Seen::Silent);
  expectSeen(SOCK_DGRAM, port(2), getstatus, Seen::Silent);
  const Client client(SOCK_DGRAM, port(0));
  ASSERT_TRUE(client.send(getstatus));
  const std::string reply = [&] {
    const Bytes got = client.receive(1);
    return std::string(got.begin(), got.end());
  }();
  EXPECT_EQ(reply.rfind("\xFF\xFF\xFF\xFFstatusResponse\n\\challenge\\12345678\\sv_hostname\\", 0), 0u) << reply;
}

// The kinds that speak one protocol of their own, whatever -protocols says:
// each answers its own request alone.
TEST(DemoFleet, PortsOfOneProtocolAnswerItAlone) {
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 20, 3, {"-fleet", "mumble,fivem,answer"});
  const Bytes mumblePing = hex("00 00 00 00 01 02 03 04 05 06 07 08");
  const Bytes getInfo = bytes("\xFF\xFF\xFF\xFFgetinfo abc");
  const Bytes httpGet = bytes("GET /dynamic.json HTTP/1.1\r\nHost: x\r\n\r\n");
  const struct {
    const char* kind;
    Seen mumble;
    Seen fivem;  // getinfo over UDP
    Seen http;   // a document over TCP
    Seen status;
    Seen query;
    Seen source;
  } cases[] = {
      {"mumble", Seen::Answer, Seen::Silent, Seen::Refused, Seen::Refused, Seen::Silent, Seen::Silent},
      {"fivem", Seen::Silent, Seen::Answer, Seen::Answer, Seen::Silent, Seen::Silent, Seen::Silent},
      {"answer", Seen::Silent, Seen::Silent, Seen::Silent, Seen::Answer, Seen::Answer, Seen::Answer},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto port = static_cast<uint16_t>(fleet.port() + i);
    SCOPED_TRACE(cases[i].kind);
    expectSeen(SOCK_DGRAM, port, mumblePing, cases[i].mumble);
    expectSeen(SOCK_DGRAM, port, getInfo, cases[i].fivem);
    expectSeen(SOCK_STREAM, port, httpGet, cases[i].http);
    expectSeen(SOCK_STREAM, port, kStatusRequest, cases[i].status);
    expectSeen(SOCK_DGRAM, port, kQueryHandshake, cases[i].query);
    expectSeen(SOCK_DGRAM, port, kInfoRequest, cases[i].source);
  }
  const Client mumble(SOCK_DGRAM, fleet.port());
  ASSERT_TRUE(mumble.send(mumblePing));
  EXPECT_TRUE(sameBytes(hex("00 01 03 04 01 02 03 04 05 06 07 08 00 00 00 03 00 00 00 14 00 01 19 40"),
                        mumble.receive(1)));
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
// A handshake whose session id is the four bytes given, and a full-stat
// request with that session id and token.
Bytes handshake(uint8_t session) { return concat({hex("FE FD 09"), Bytes(4, session)}); }
Bytes fullStat(uint8_t session, uint32_t token) {
  return concat({hex("FE FD 00"), Bytes(4, session),
                 Bytes{static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16),
                       static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)},
                 Bytes(4, 0)});
}

// The token of a handshake reply (09, session id, the token in decimal and
// a zero byte), or 0 when it is none.
uint32_t tokenOf(const Bytes& reply) {
  if (reply.size() < 7 || reply[0] != 0x09 || reply.back() != 0) return 0;
  return static_cast<uint32_t>(std::stoul(std::string(reply.begin() + 5, reply.end() - 1)));
}

TEST(DemoQuery, AChallengeIsTheClientsLatestAndAClientIsAnAddressAndPortOrAnAddress) {
  struct Case {
    const char* state;
    bool othersReplace;  // whether another socket of this machine replaces a client's challenge
  };
  for (const Case& one : {Case{"address", false}, Case{"ip", true}}) {
    SCOPED_TRACE(one.state);
    DemoServer demo("minecraft_udp", 20, 0, {"-query-state", one.state});
    const Client client(SOCK_DGRAM, demo.port());
    ASSERT_TRUE(client.send(handshake(0x11)));
    const uint32_t first = tokenOf(client.receive(1));
    ASSERT_TRUE(client.send(handshake(0x22)));
    const Bytes again = client.receive(1);
    const uint32_t second = tokenOf(again);
    EXPECT_TRUE(sameBytes(hex("09 22 22 22 22"), Bytes(again.begin(), again.begin() + 5)));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);

    // The earlier token is no longer the client's; the latest is, and the
    // reply carries the latest handshake's session id, not the request's.
    ASSERT_TRUE(client.send(fullStat(0x22, first)));
    EXPECT_TRUE(client.silent(kSilenceMs));
    ASSERT_TRUE(client.send(fullStat(0x33, second)));
    const Bytes stat = client.receive(1);
    ASSERT_GE(stat.size(), 5u);
    EXPECT_TRUE(sameBytes(hex("00 22 22 22 22"), Bytes(stat.begin(), stat.begin() + 5)));

    // Another socket of this machine: a client of its own, or the same one.
    const Client other(SOCK_DGRAM, demo.port());
    ASSERT_TRUE(other.send(handshake(0x44)));
    const uint32_t others = tokenOf(other.receive(1));
    ASSERT_NE(others, 0u);
    ASSERT_TRUE(client.send(fullStat(0x22, second)));
    if (one.othersReplace) {
      EXPECT_TRUE(client.silent(kSilenceMs));
    } else {
      EXPECT_FALSE(client.receive(1).empty());
    }
    // A token is good only from the client it was given to.
    ASSERT_TRUE(other.send(fullStat(0x44, second)));
    EXPECT_TRUE(other.silent(kSilenceMs));
    ASSERT_TRUE(other.send(fullStat(0x44, others)));
    EXPECT_FALSE(other.receive(1).empty());
  }
}

// The demo with -stats on a port of the system's choosing, its standard
// output and error pipes; stopped with SIGTERM, it says what it counted.
class CountingDemo {
 public:
  CountingDemo() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* args[] = {"statprobe-demo", "-port", "0", "-seconds", "20", "-stats", nullptr};
    const int spawned = ::posix_spawn(&pid_, STATPROBE_DEMO_BINARY, &actions, nullptr, const_cast<char**>(args), nullptr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    err_ = err[0];
    const std::string line = readFor(out[0], '\n');
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (spawned != 0 || line.rfind(prefix, 0) != 0) throw std::runtime_error("demo server did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~CountingDemo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }
  CountingDemo(const CountingDemo&) = delete;
  CountingDemo& operator=(const CountingDemo&) = delete;
  uint16_t port() const { return port_; }

  // SIGTERM; the exit status and what it wrote on standard error.
  std::pair<int, std::string> stop() {
    ::kill(pid_, SIGTERM);
    const std::string err = readFor(err_, '\0');  // to its end: the process has closed it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
  }

 private:
  // What comes until the byte (or the end), waiting at most 5 s for each piece.
  static std::string readFor(int fd, char until) {
    std::string text;
    pollfd entry{fd, POLLIN, 0};
    while ((until == '\0' || text.find(until) == std::string::npos) && ::poll(&entry, 1, 5000) > 0) {
      char chunk[256];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  uint16_t port_ = 0;
};

TEST(DemoQuery, StatsCountWhatCameWhenTheDemoIsStopped) {
  CountingDemo demo;
  const Client client(SOCK_DGRAM, demo.port());
  uint32_t token = 0;
  for (const uint8_t session : std::initializer_list<uint8_t>{0x01, 0x02}) {
    ASSERT_TRUE(client.send(handshake(session)));
    token = tokenOf(client.receive(1));
  }
  ASSERT_TRUE(client.send(fullStat(0x02, token)));
  EXPECT_FALSE(client.receive(1).empty());
  ASSERT_TRUE(client.send(fullStat(0x02, token + 1)));
  EXPECT_TRUE(client.silent(kSilenceMs));
  ASSERT_TRUE(client.send(kInfoRequest));
  EXPECT_TRUE(sameBytes(kInfoChallenge, client.receive(1)));
  const Client status(SOCK_STREAM, demo.port());
  ASSERT_TRUE(status.send(kStatusRequest));
  EXPECT_FALSE(status.receive(1).empty());

  const auto [code, err] = demo.stop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "stats handshakes=2 stat-answered=1 stat-refused=1 a2s-info=1 tcp-connections=1\n");
}

}  // namespace statprobe::testing
