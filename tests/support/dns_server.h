// SPDX-License-Identifier: MIT
// DNS peers for tests, on loopback only: dnsmasq answering from the records
// on its command line and nothing else, and a server that never answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace statprobe::testing {

// dnsmasq on a free port of 127.0.0.1, with no upstream server, no
// /etc/hosts and no configuration file: it knows only the records in
// records (dnsmasq flags such as "--address=/mc.test/127.0.0.1" or
// "--srv-host=_minecraft._tcp.mc.test,mc.test,25599"). The constructor
// returns once it answers (waiting at most a few seconds) or throws. It is
// killed on destruction, and dies with the test process if that ends first.
class DnsServer {
 public:
  explicit DnsServer(std::vector<std::string> records);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Whether dnsmasq is installed; tests skip when it is not.
  static bool available();

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a resolver or the -dns option takes it.
  std::string address() const;

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 that receives and never replies: a DNS server
// that does not answer.
class SilentUdpServer {
 public:
  SilentUdpServer();
  ~SilentUdpServer();
  SilentUdpServer(const SilentUdpServer&) = delete;
  SilentUdpServer& operator=(const SilentUdpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  // How many datagrams arrived since the last call.
  std::size_t takeReceived();
  // When the first datagram still waiting arrived, by the kernel's stamp;
  // it and the others are taken.
  std::optional<std::chrono::system_clock::time_point> firstArrival();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace statprobe::testing
