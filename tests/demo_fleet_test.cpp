// SPDX-License-Identifier: MIT
// The demo server's fleet mode: every port of the range answers, over UDP
// and over TCP, from its first port to its last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

 private:
  int fd_;
  bool connected_ = false;
};

TEST(DemoFleet, FirstAndLastPortAnswerEveryTransport) {
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 20, kFleetPorts);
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

}  // namespace
}  // namespace statprobe::testing
