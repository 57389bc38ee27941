// SPDX-License-Identifier: MIT
#include "support/dns_server.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace statprobe::testing {
namespace {

constexpr const char* kDnsmasqPaths[] = {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"};

const char* dnsmasqPath() {
  for (const char* path : kDnsmasqPaths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 right now; dnsmasq takes
// both.
uint16_t freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    uint16_t port = 0;
    if (::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) port = boundPort(udp);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in same = loopback(port);
    const bool both = port != 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&same), sizeof same) == 0;
    ::close(tcp);
    ::close(udp);
    if (both) return port;
  }
  throw std::runtime_error("no free loopback port for the DNS server");
}

// Any reply to a query for "ready.test" shows the server is up.
bool answers(uint16_t port) {
  static constexpr std::array<uint8_t, 28> kQuery = {
      0x53, 0x50, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, one question
      0x05, 'r',  'e',  'a',  'd',  'y',  0x04, 't',  'e',  's',  't',  0x00,  // ready.test
      0x00, 0x01, 0x00, 0x01};                                                 // A, IN
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in server = loopback(port);
  bool replied = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, kQuery.data(), kQuery.size(), 0) == static_cast<ssize_t>(kQuery.size())) {
    pollfd entry{fd, POLLIN, 0};
    uint8_t reply[512];
    replied = ::poll(&entry, 1, 50) > 0 && ::recv(fd, reply, sizeof reply, 0) >= 12;
  }
  ::close(fd);
  return replied;
}

int start(const char* path, uint16_t port, const std::vector<std::string>& records) {
  std::vector<std::string> args = {"dnsmasq",
                                   "--no-daemon",
                                   "--port=" + std::to_string(port),
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--conf-file=/dev/null"};
  args.insert(args.end(), records.begin(), records.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execv(path, argv.data());
    ::_exit(127);
  }
  ::close(devNull);
  if (pid < 0) throw std::runtime_error("cannot start dnsmasq");
  return pid;
}

}  // namespace

bool DnsServer::available() { return dnsmasqPath() != nullptr; }

DnsServer::DnsServer(std::vector<std::string> records) {
  const char* path = dnsmasqPath();
  if (path == nullptr) throw std::runtime_error("dnsmasq is not installed");
  // The port may be taken between choosing it and dnsmasq binding it: then
  // dnsmasq exits and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    pid_ = start(path, port_, records);
    // A refused query comes back at once, so each try waits out its slot.
    for (int wait = 0; wait < 250; ++wait) {  // at most about 5 s
      if (answers(port_)) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20'000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("dnsmasq did not start");
}

DnsServer::~DnsServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

SilentUdpServer::SilentUdpServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = loopback(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    throw std::runtime_error("cannot bind the silent server");
  }
  port_ = boundPort(fd_);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

SilentUdpServer::~SilentUdpServer() { ::close(fd_); }

std::string SilentUdpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::size_t SilentUdpServer::takeReceived() {
  std::size_t count = 0;
  char datagram[512];
  while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

std::optional<std::chrono::system_clock::time_point> SilentUdpServer::firstArrival() {
  std::optional<std::chrono::system_clock::time_point> first;
  while (true) {
    char datagram[512];
    iovec part{datagram, sizeof datagram};
    alignas(cmsghdr) char control[128];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &message, MSG_DONTWAIT) < 0) return first;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
      const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      if (!first || at < *first) first = at;
    }
  }
}

}  // namespace statprobe::testing
