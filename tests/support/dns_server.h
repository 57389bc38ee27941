// SPDX-License-Identifier: MIT
// DNS peers for tests, on loopback only: dnsmasq answering from the records
// on its command line and nothing else, and a server that never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// --- A scripted DNS server -------------------------------------------------

// One question as the scripted server read it from a query.
struct DnsQuestion {
  std::string client;  // "ADDRESS:PORT" of the asker, "tcp" over TCP
  uint16_t id = 0;
  std::string name;  // as asked, without a trailing dot
  uint16_t type = 0;
  bool edns = false;  // the query carried an additional (OPT) record
  bool overTcp = false;
  // How many times this client (address and port) has asked this question
  // (name and type), this time included: 1 for the first query. Over TCP,
  // counted apart.
  std::size_t seen = 0;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  std::vector<uint8_t> data;
};
DnsRecord dnsA(std::string name, std::string_view ipv4);
DnsRecord dnsAaaa(std::string name, std::string_view ipv6);
DnsRecord dnsCname(std::string name, std::string_view target);
DnsRecord dnsSrv(std::string name, uint16_t priority, uint16_t weight, uint16_t port, std::string_view target);

struct DnsShape {
  uint8_t rcode = 0;
  bool response = true;  // the QR bit
  bool truncated = false;
};
// A reply to question holding answers (uncompressed), with the header and
// the question copied from the query.
std::vector<uint8_t> dnsReply(const DnsQuestion& question, const std::vector<DnsRecord>& answers,
                              DnsShape shape = {});

// What the server does with one query: these datagrams back to the asker
// in order (none: the query is lost), after `after` (the server holds the
// query that long).
struct DnsResponse {
  std::vector<std::vector<uint8_t>> datagrams;
  std::chrono::milliseconds after{0};
};

// A DNS server on a free port of 127.0.0.1, UDP and TCP, run on a thread of
// its own, whose script says what each query gets. The script runs on that
// thread. It keeps at most `capacity` queries held at once: one that comes
// while that many are held is dropped, as by a full receive buffer. It
// stops on destruction, or by itself after two minutes.
class ScriptedDnsServer {
 public:
  using Script = std::function<DnsResponse(const DnsQuestion&)>;
  explicit ScriptedDnsServer(Script script, std::size_t capacity = SIZE_MAX);
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  std::string address() const;

  struct Counts {
    std::size_t queries = 0;   // read, over UDP and TCP
    std::size_t dropped = 0;   // for want of capacity
    std::size_t mostHeld = 0;  // held at once, at most
  };
  Counts counts() const;

 private:
  struct Held;
  void serve();
  void onDatagram(const uint8_t* bytes, std::size_t length, const void* from, unsigned fromLength,
                  std::vector<Held>& held);
  void onConnection(int fd);

  Script script_;
  std::size_t capacity_;
  int udp_ = -1;
  int tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Counts counts_;
  std::map<std::string, std::size_t> seen_;  // by "client name type": how often asked
  std::thread thread_;
};

}  // namespace statprobe::testing
