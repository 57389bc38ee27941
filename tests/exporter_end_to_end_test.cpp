// SPDX-License-Identifier: MIT
// statprobe-exporter as a process, over HTTP on loopback: against the demo
// server and silent ports, hostile clients, a DNS peer, and a real
// Prometheus that scrapes it through the usual relabelling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "support/dns_server.h"
#include "support/hostile_server.h"
#include "support/hostile_scripts.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Filled by Client::answer. The head keeps the line end of its last field but not the blank line
// after it, because field() needs a "\r\n" both before a name and after its value.
struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  // Finds the first header field of that exact spelling, case included. The "\r\n" in front stops
  // a name from matching inside a longer one, such as "Length" in "Content-Length". A field that
  // is absent gives "", the same as one with an empty value.
  std::string field(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 is the two bytes of "\r\n" plus the two of ": ". For "Allow" the value starts at + 5 +
    // 4, just behind "\r\nAllow: ".
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One client connection: raw bytes out, answers read one at a time by
// their Content-Length, so pipelined answers can be told apart.
class Client {
 public:
  // A failed connection is not reported here: fd_ is then -1, and connected() tells.
  explicit Client(uint16_t port) : fd_(connectTo(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice. This is also why
  // tests that hold many clients keep them through unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Loops because the kernel may take only a part of the bytes in one call. MSG_NOSIGNAL turns a
  // write to a closed connection into an error return; without it SIGPIPE would end the whole test
  // process. After false, some of the bytes may already have gone out.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next answer, or nothing if the connection ended or the limit passed first.
  std::optional<HttpAnswer> answer(std::chrono::milliseconds limit = 10s, bool headOnly = false) {
    // Fixed once, so that however many reads an answer needs, they share the one limit.
    const auto deadline = Clock::now() + limit;
    while (true) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        HttpAnswer answer;
        // end is where "\r\n\r\n" starts; the + 2 keeps the first of the two line ends, which
        // closes the last field for field().
        answer.head = buffer_.substr(0, end + 2);
        // The status follows "HTTP/1.1 ", which is 9 characters long, and atoi stops at the space
        // after the digits. "HTTP/1.0 " has the same length, so either version works.
        answer.status = std::atoi(answer.head.c_str() + 9);
        const std::string length = answer.field("Content-Length");
        // The answer to a HEAD request states the length a GET would have had, yet no body
        // follows. Without headOnly this would wait for bytes that never come. A missing
        // Content-Length counts as an empty body.
        const std::size_t size = headOnly || length.empty() ? 0 : std::stoul(length);
        // The body starts behind the 4 bytes of "\r\n\r\n". With end at 100 and the 3-byte body
        // "OK\n", 107 bytes must have arrived; with fewer, the loop reads more and parses the
        // header again.
        if (buffer_.size() >= end + 4 + size) {
          answer.body = buffer_.substr(end + 4, size);
          // Removes this answer only. Bytes behind it belong to the next pipelined answer and stay
          // for the next call.
          buffer_.erase(0, end + 4 + size);
          return answer;
        }
      }
      // Reached only when the buffer holds no whole answer. An answer already buffered is
      // therefore returned even if the connection has ended since.
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Whether the peer closed the connection (end of stream or reset) before the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Reads on and keeps whatever still arrives, since the end of the stream shows only after the
    // data before it. A peer that goes on sending without closing makes this run to the limit.
    while (fill(deadline)) {
    }
    // fill() also returns false when time runs out; only ended_ tells a closed connection from a
    // quiet one.
    return ended_;
  }

 private:
  // Waits for and appends at most one chunk. False means that the time is up, that polling failed
  // or that the stream has ended, and only the last of these sets ended_.
  bool fill(Clock::time_point deadline) {
    // The cast cuts fractions off, so less than a whole millisecond left becomes 0 and counts as
    // expired. That also keeps a negative value from reaching poll, where it would mean waiting
    // without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ended_) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly end of the stream, and a negative result is an error such as a reset. Both
    // count as the peer having closed.
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string buffer_;
  // Once set it stays set: later calls of fill() return at once without touching the socket.
  bool ended_ = false;
};

// Each entry in fields must bring its own "\r\n", because the last one appended here is the blank
// line that ends the header. With fields empty, that blank line follows the Host field directly.
std::string get(std::string_view path, std::string_view fields = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
}

// One request on a connection of its own.
std::optional<HttpAnswer> fetch(uint16_t port, std::string_view path, std::string_view fields = "",
                                std::chrono::milliseconds limit = 20s) {
  // The connection closes when this function returns. An empty result covers a refused connection,
  // a failed send and an answer that did not arrive whole within the limit; callers can't tell
  // these apart.
  Client client(port);
  if (!client.connected() || !client.send(get(path, fields))) return std::nullopt;
  return client.answer(limit);
}

void expectCleanMetrics(const std::string& text) {
  // Without promtool the check is skipped silently and the test goes on, so the tests' own
  // searches in the text must stand without it.
  if (!haveTool("promtool")) return;
  EXPECT_EQ(promtoolProblems(text), "") << text;
}

class Exporter : public Service {
 public:
  explicit Exporter(std::vector<std::string> args = {}, std::vector<std::string> environment = {})
      : Service(STATPROBE_EXPORTER_BINARY, withListen(std::move(args)), environment) {}

 private:
  static std::vector<std::string> withListen(std::vector<std::string> args) {
    // The program name has to come first, as argv[0]. Port 0 lets the kernel pick a free port, so
    // exporters of several tests don't collide. The test's own arguments follow.
    args.insert(args.begin(), {"statprobe-exporter", "-listen", "127.0.0.1:0"});
    return args;
  }
};

// A port that takes TCP connections and UDP datagrams and never answers
// either: every exchange with it runs into its time limit.
class SilentPort {
 public:
  SilentPort() {
    // TCP and UDP have separate port numbers, so the port the kernel picks for TCP may be in use
    // for UDP. Each attempt then starts over with a fresh TCP port, up to 50 times, until both
    // sockets share one number.
    for (int attempt = 0; attempt < 50 && udp_ < 0; ++attempt) {
      // Nothing here accepts a connection. The kernel completes the handshake for a listening
      // socket by itself, so a client connects and then hears nothing.
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(tcp_, 512);
      ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length);
      // Binding to port 0 leaves the choice to the kernel, and getsockname has written that choice
      // back into address. The UDP bind below then uses the same address and so asks for the same
      // number.
      port_ = ntohs(address.sin_port);
      // The bound UDP socket matters although it is not read: a datagram to an unbound port would
      // bring an ICMP error back, and the probe would end as refused instead of timing out.
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(udp_);
        ::close(tcp_);
        // A negative udp_ is what keeps the loop going, so it has to be reset after the failed
        // bind.
        udp_ = tcp_ = -1;
      }
    }
  }
  ~SilentPort() {
    ::close(tcp_);
    ::close(udp_);
  }
  uint16_t port() const { return port_; }

 private:
  int tcp_ = -1;
  int udp_ = -1;
  uint16_t port_ = 0;
};

// The extra text is appended as it is: it must start with "&" and be percent-encoded already where
// that is needed.
std::string probePath(uint16_t port, std::string_view extra = "") {
  return "/probe?target=127.0.0.1:" + std::to_string(port) + std::string(extra);
}

// A UDP port on loopback that never answers and counts what it is sent.
class CountingUdpPort {
 public:
  // Non-blocking, so that the recv loop in take() ends with an error once the queue is empty; a
  // blocking socket would hang there.
  CountingUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~CountingUdpPort() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The datagrams that arrived since the last call. Loopback hands a
  // datagram over within the send, so once a probe is answered every one
  // it sent is here.
  int take() {
    int count = 0;
    // A datagram longer than this is cut off but still counts as one, and an empty one counts too,
    // since recv then returns 0.
    char datagram[2048];
    while (::recv(fd_, datagram, sizeof datagram, 0) >= 0) ++count;
    return count;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Polls a condition until it holds, or the limit passes first (the hang
// guard): what a test waits on instead of a time that ought to be enough.
template <class Condition>
bool holdsWithin(Condition condition, std::chrono::milliseconds limit = 20s) {
  // The condition is tried before the clock is looked at, so it runs at least once whatever the
  // limit. A slow condition can carry the wait past the limit, because the time is only checked
  // between two tries.
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the exporter's own metrics hold the line: the event a test
// waits on (the hang guard is the limit).
bool metricsShow(uint16_t port, const std::string& line, std::chrono::milliseconds limit = 20s) {
  return holdsWithin(
      [&] {
        // A fetch that fails counts as "not yet" and is tried again. The line ends around the
        // sample make it match a whole line: "probes_in_flight 1" is not found in
        // "probes_in_flight 10".
        const auto metrics = fetch(port, "/metrics", "", 2s);
        return metrics && metrics->body.find("\n" + line + "\n") != std::string::npos;
      },
      limit);
}

// The descriptors a process has open.
std::size_t openDescriptors(int pid) {
  // Counts the entries of /proc/PID/fd, so it works on Linux only, and the iterator throws if the
  // process has gone. Tests compare the count with an earlier one from the same exporter rather
  // than with a fixed number.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open;
  }
  return open;
}

TEST(ExporterEndToEnd, ProbesTheDemoServerAndServesItsOwnMetricsPageAndHealth) {
  DemoServer demo;
  Exporter exporter;
  // The order and number of probes in this test feed the counters checked further down. Adding or
  // removing one changes the numbers expected there.
  const auto probed = fetch(exporter.port(), probePath(demo.port()));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->status, 200);
  EXPECT_EQ(probed->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(probed->body.find("\nprobe_success 1\n"), std::string::npos) << probed->body;
  EXPECT_NE(probed->body.find("\nstatprobe_info{protocol=\"minecraft_udp\",version=\"1.20.4\"} 1\n"), std::string::npos);
  EXPECT_NE(probed->body.find("\nstatprobe_name_info{name=\"A statprobe demo server\"} 1\n"), std::string::npos);
  EXPECT_NE(probed->body.find("\nstatprobe_players_online 3\n"), std::string::npos);
  EXPECT_NE(probed->body.find("\nstatprobe_players_max 20\n"), std::string::npos);
  // The failure family is left out of a successful answer altogether, rather than given with the
  // value 0.
  EXPECT_EQ(probed->body.find("statprobe_failure{"), std::string::npos);
  expectCleanMetrics(probed->body);

  const auto chosen = fetch(exporter.port(), probePath(demo.port(), "&protocols=minecraft_tcp&timeout=500&retries=1"));
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->body.find("statprobe_info{protocol=\"minecraft_tcp\""), std::string::npos) << chosen->body;
  // An unknown protocol is an error of the request, so it is a 400 and no probe; the counters
  // below count it as bad_request.
  const auto unknown = fetch(exporter.port(), probePath(demo.port(), "&protocols=gopher"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "unknown protocol \"gopher\"\n");

  // Nothing is expected to listen on port 1 of loopback, so the kernel refuses at once and the
  // failure is "refused" rather than "timeout".
  const auto closed = fetch(exporter.port(), probePath(1));
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->body.find("\nprobe_success 0\n"), std::string::npos);
  EXPECT_NE(closed->body.find("\nstatprobe_failure{reason=\"refused\"} 1\n"), std::string::npos) << closed->body;
  expectCleanMetrics(closed->body);

  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Two successes are the default probe and the one over minecraft_tcp, and the one failure is
  // port 1. The duration count is their sum, 2 + 1 = 3, and the gopher request appears only among
  // the rejected ones.
  for (const std::string line :
       {"statprobe_exporter_probes_total{result=\"success\"} 2", "statprobe_exporter_probes_total{result=\"failure\"} 1",
        "statprobe_exporter_probes_in_flight 0", "statprobe_exporter_probe_duration_seconds_count 3",
        "statprobe_exporter_rejected_requests_total{reason=\"bad_request\"} 1"}) {
    EXPECT_NE(metrics->body.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics->body;
  }
  for (const std::string family : {"process_resident_memory_bytes ", "process_cpu_seconds_total ",
                                   "process_open_fds ", "process_max_fds ", "process_start_time_seconds "}) {
    EXPECT_NE(metrics->body.find("\n" + family), std::string::npos) << family;
  }
  expectCleanMetrics(metrics->body);

  const auto page = fetch(exporter.port(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
  // The links are relative, without a leading slash, so they still lead to the right place when
  // the page is served below a path prefix.
  EXPECT_NE(page->body.find("href=\"metrics\""), std::string::npos);
  EXPECT_NE(page->body.find("href=\"probe?target="), std::string::npos);
  const auto healthy = fetch(exporter.port(), "/-/healthy");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  // Differs from /probe by one letter: a path that merely starts with a known one must not be
  // taken for it.
  const auto missing = fetch(exporter.port(), "/probes");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ExporterEndToEnd, MethodsOtherThanGetAndHeadAre405AndHeadHasNoBody) {
  Exporter exporter;
  Client client(exporter.port());
  // The three requests of this test share one connection. Content-Length: 0 states that no body
  // follows, so the next request starts right behind this header.
  ASSERT_TRUE(client.send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  const auto posted = client.answer();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  EXPECT_EQ(posted->field("Allow"), "GET, HEAD");
  ASSERT_TRUE(client.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto head = client.answer(10s, /*headOnly=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD has to state the length that GET would give. The bound is only there to show that it is a
  // real page and not 0.
  EXPECT_GT(std::stoul(head->field("Content-Length")), 100u);
  // Nothing follows the header: the next answer starts right after it.
  ASSERT_TRUE(client.send(get("/-/healthy")));
  // Any body bytes sent after the HEAD answer would stand at the front of the client's buffer
  // here, and the status read from offset 9 would no longer be 200.
  const auto next = client.answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "OK\n");
}

TEST(ExporterEndToEnd, TheScrapeTimeoutHeaderBoundsAProbeOfASilentServer) {
  SilentPort silent;
  // Without the header, a probe of it would run for many seconds.
  Exporter exporter({"-timeout", "10000"});
  // Taken after the exporter has been constructed, so that its start-up is not counted.
  const auto start = Clock::now();
  const auto answered =
      fetch(exporter.port(), probePath(silent.port()), "X-Prometheus-Scrape-Timeout-Seconds: 0.5\r\n");
  const auto took = Clock::now() - start;
  ASSERT_TRUE(answered);
  // A probe that runs out of time is still a 200 with probe_success 0. Prometheus then stores the
  // failure as a sample instead of seeing a failed scrape.
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("\nprobe_success 0\n"), std::string::npos);
  EXPECT_NE(answered->body.find("\nstatprobe_failure{reason=\"timeout\"} 1\n"), std::string::npos) << answered->body;
  expectCleanMetrics(answered->body);
  // The hang guard only: the header allows 0.5 s; slack for a busy machine.
  EXPECT_LT(took, 3s);
}

TEST(ExporterEndToEnd, AProbeBeyondParallelWaitsAndIs503WhenItsScrapeTimeRunsOut) {
  SilentPort silent;
  DemoServer demo;
  Exporter exporter({"-parallel", "1", "-timeout", "10000"});
  Client first(exporter.port());
  // The 3 s have to be well above the 0.4 s of the second probe. Otherwise the first could end
  // while the second waits, and the second would get the slot instead of a 503.
  ASSERT_TRUE(first.send(get(probePath(silent.port()), "X-Prometheus-Scrape-Timeout-Seconds: 3\r\n")));
  ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_in_flight 1"));  // the first holds the only slot
  const auto waited = fetch(exporter.port(), probePath(demo.port()), "X-Prometheus-Scrape-Timeout-Seconds: 0.4\r\n");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 503);
  EXPECT_EQ(waited->body, "no probe slot became free within the scrape's time limit\n");
  // Waiting for this answer also ensures that the first probe has ended before the last one asks
  // for the slot.
  const auto firstAnswer = first.answer();
  ASSERT_TRUE(firstAnswer);
  EXPECT_EQ(firstAnswer->status, 200);
  // The slot is free again.
  const auto after = fetch(exporter.port(), probePath(demo.port()));
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("\nprobe_success 1\n"), std::string::npos);
  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nstatprobe_exporter_rejected_requests_total{reason=\"busy\"} 1\n"), std::string::npos);
}

TEST(ExporterEndToEnd, InvalidTargetsAreFailedProbesAndAMissingOneIs400WithTheBatchReasonEscaped) {
  Exporter exporter;
  // The targets are percent-encoded. In the second, %1b is the escape character, %5b is "[" and
  // %07 is the bell, so a raw copy of it could drive a terminal. The log has to show them as the
  // visible text \x1b and \a.
  const struct {
    std::string path;
    std::string why;  // in the debug log
  } invalid[] = {
      {"/probe?target=127.1", "invalid target: \"127.1\" is not a dotted-quad IPv4 address\n"},
      {"/probe?target=%1b%5b31m%07x", "invalid target: \"\\x1b[31m\\ax\" is not a valid host name\n"},
      {"/probe?target=a%00b:1", "invalid target: NUL byte in the line\n"},
  };
  for (const auto& c : invalid) {
    const auto answered = fetch(exporter.port(), c.path);
    ASSERT_TRUE(answered) << c.path;
    // A target that is present but can't be parsed is a failed probe with status 200 and reason
    // "invalid". A 400 is left for a missing target and for broken percent-encoding.
    EXPECT_EQ(answered->status, 200);
    EXPECT_NE(answered->body.find("\nprobe_success 0\n"), std::string::npos) << answered->body;
    EXPECT_NE(answered->body.find("\nstatprobe_failure{reason=\"invalid\"} 1\n"), std::string::npos);
    expectCleanMetrics(answered->body);
    // The same target again with debug=true, because the plain metrics give only the class
    // "invalid" and the exact wording stands in the log.
    const auto debugged = fetch(exporter.port(), c.path + "&debug=true");
    ASSERT_TRUE(debugged) << c.path;
    EXPECT_EQ(debugged->status, 200);
    EXPECT_NE(debugged->body.find(c.why), std::string::npos) << debugged->body;
  }
  const auto missing = fetch(exporter.port(), "/probe");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "missing target: give target=HOST[:PORT]\n");
  // The three ways to break the encoding: digits that are not hexadecimal, an escape cut off by
  // the end of the line, and a bad escape in the path itself rather than in the query.
  for (const std::string broken : {"/probe?target=%zz", "/probe?target=%4", "/pro%zbe"}) {
    const auto answered = fetch(exporter.port(), broken);
    ASSERT_TRUE(answered) << broken;
    EXPECT_EQ(answered->status, 400) << broken;
    // The last byte, the closing line feed, is left out, and no other byte may be a control
    // character. The cast matters where char is signed: a byte of 0x80 or above would otherwise be
    // negative and fail the comparison.
    for (const char c : answered->body.substr(0, answered->body.size() - 1)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  }
}

TEST(ExporterEndToEnd, HugeRequestLinesAndHeadersAre431AndTheServerGoesOn) {
  Exporter exporter;
  // 1 << 20 is 1,048,576 bytes. The first request puts them in the request line and the second in
  // a header field, so both places are tried.
  const std::string huge(1 << 20, 'a');
  for (const std::string& request : {"GET /probe?target=" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n"}) {
    Client client(exporter.port());
    // The server may close before it has read everything: what it answers is what counts.
    (void)client.send(request);
    const auto answered = client.answer();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 431);
    // The connection can't be kept after this answer, as the rest of the oversized request may
    // still be on its way and would be read as the next one.
    EXPECT_TRUE(client.closedWithin(5s));
  }
  const auto healthy = fetch(exporter.port(), "/-/healthy");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
}

TEST(ExporterEndToEnd, PipelinedAndKeptAliveRequestsAreAnsweredInOrder) {
  DemoServer demo;
  Exporter exporter;
  Client client(exporter.port());
  // All three requests go out in one send, the slow one first. The health answer is ready long
  // before the probe ends, so it has to be held back to keep the order.
  ASSERT_TRUE(client.send(get(probePath(demo.port())) + get("/-/healthy") + get("/nothing")));
  const auto probed = client.answer();
  const auto healthy = client.answer();
  const auto missing = client.answer();
  ASSERT_TRUE(probed && healthy && missing);
  EXPECT_NE(probed->body.find("\nprobe_success 1\n"), std::string::npos);
  EXPECT_EQ(healthy->body, "OK\n");
  EXPECT_EQ(missing->status, 404);
  // The same connection again, after its answers.
  ASSERT_TRUE(client.send(get(probePath(demo.port()))));
  const auto again = client.answer();
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("\nprobe_success 1\n"), std::string::npos);
  // HTTP/1.0 without keep-alive: answered, then closed.
  ASSERT_TRUE(client.send("GET /-/healthy HTTP/1.0\r\n\r\n"));
  // Reading the answer first matters: closedWithin() would take its bytes in as well and show only
  // that the connection ended, not that the request was answered.
  ASSERT_TRUE(client.answer());
  EXPECT_TRUE(client.closedWithin(5s));
}

TEST(ExporterEndToEnd, HundredsOfHalfOpenConnectionsDoNotStopAProbeAndAreClosedInTime) {
  DemoServer demo;
  Exporter exporter;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<Client>(exporter.port()));
    ASSERT_TRUE(stalled.back()->connected());
    // Even numbers stall inside the request line and odd ones inside a header field, 150 of each.
    // Neither kind ever becomes a whole request.
    ASSERT_TRUE(stalled.back()->send(i % 2 == 0 ? "GET /probe?tar" : "GET /metrics HTTP/1.1\r\nHost:"));
  }
  const auto probed = fetch(exporter.port(), probePath(demo.port()));
  ASSERT_TRUE(probed);
  EXPECT_NE(probed->body.find("\nprobe_success 1\n"), std::string::npos);
  // The request time limit is 5 s: every stalled connection is gone well within 15.
  for (auto& client : stalled) EXPECT_TRUE(client->closedWithin(15s));
  // Fetched only after every stalled client has seen its connection close, so the count of 300 is
  // final.
  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nstatprobe_exporter_rejected_requests_total{reason=\"request_timeout\"} 300\n"),
            std::string::npos);
}

TEST(ExporterEndToEnd, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Exporter exporter({"-connections", "4"});
  // The baseline with no client connected; the count has to fall back to it before a new
  // connection can be expected to fit.
  const std::size_t idle = openDescriptors(exporter.pid());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(exporter.port()));
    ASSERT_TRUE(held.back()->send(get("/-/healthy")));
    ASSERT_TRUE(held.back()->answer());  // accepted and served: it counts
  }
  Client beyond(exporter.port());
  // This holds even though the exporter turns the client away: the kernel completes the connection
  // before the exporter accepts it. The refusal shows only as the close that follows.
  ASSERT_TRUE(beyond.connected());
  EXPECT_TRUE(beyond.closedWithin(5s));
  held.clear();
  // The exporter has closed its side of each: they no longer count.
  ASSERT_TRUE(holdsWithin([&] { return openDescriptors(exporter.pid()) <= idle; }));
  const auto healthy = fetch(exporter.port(), "/-/healthy");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
}

TEST(ExporterEndToEnd, AClientThatGoesAwayMidAnswerHarmsNothing) {
  DemoServer demo;
  SilentPort silent;
  Exporter exporter({"-timeout", "300"});
  const std::size_t idle = openDescriptors(exporter.pid());
  for (int i = 0; i < 20; ++i) {
    Client client(exporter.port());
    // Even rounds probe the demo server and odd ones the silent port. The pipelined /metrics gives
    // the exporter a second answer to deal with after its client has left.
    ASSERT_TRUE(client.send(get(i % 2 == 0 ? probePath(demo.port()) : probePath(silent.port())) + get("/metrics")));
    // True for 3, 7, 11, 15 and 19, which are all odd, so the resets hit probes of the silent
    // port.
    if (i % 4 == 3) {
      linger reset{1, 0};  // a reset rather than an orderly close
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  // A large answer the client stops reading halfway.
  {
    // At most 64 bytes are read before the end of the block closes the socket, with the rest of
    // the answer unread.
    Client client(exporter.port());
    ASSERT_TRUE(client.send(get("/metrics")));
    char some[64];
    (void)::recv(client.fd(), some, sizeof some, 0);
  }
  // A request served after them: the exporter has accepted every connection before its own.
  {
    Client marker(exporter.port());
    ASSERT_TRUE(marker.send(get("/-/healthy")));
    ASSERT_TRUE(marker.answer());
  }
  // Each is closed on the exporter's side too: its probe has ended, given up
  // or answered into a closed socket.
  ASSERT_TRUE(holdsWithin([&] { return openDescriptors(exporter.pid()) <= idle; }));
  const auto probed = fetch(exporter.port(), probePath(demo.port()));
  ASSERT_TRUE(probed);
  EXPECT_NE(probed->body.find("\nprobe_success 1\n"), std::string::npos);
}

TEST(ExporterEndToEnd, AProbeOrAPlaceInLineIsGivenUpAtOnceWhenItsClientGoes) {
  SilentPort silent;
  DemoServer demo;
  // Alone, a probe of the silent port would hold the only slot for 80 s.
  Exporter exporter({"-parallel", "1", "-timeout", "10000"});
  // Held by pointer so that reset() can close the connection at a chosen moment.
  auto running = std::make_unique<Client>(exporter.port());
  ASSERT_TRUE(running->send(get(probePath(silent.port()))));
  // The second probe may be sent only once the first holds the slot; otherwise it would be open
  // which of the two runs and which one waits.
  ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_in_flight 1"));
  auto waiting = std::make_unique<Client>(exporter.port());
  ASSERT_TRUE(waiting->send(get(probePath(silent.port()))));
  ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_waiting 1"));

  // The waiting client goes first, while the slot is still held. Its place in line can then only
  // have ended because the client left, not because it got the slot.
  waiting.reset();
  EXPECT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_waiting 0"));
  EXPECT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_rejected_requests_total{reason=\"client_gone\"} 1"));
  running.reset();
  EXPECT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_in_flight 0"));
  EXPECT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_rejected_requests_total{reason=\"client_gone\"} 2"));
  // The slot is free: a probe whose scrape allows it a few seconds gets it and answers.
  const auto next = fetch(exporter.port(), probePath(demo.port()), "X-Prometheus-Scrape-Timeout-Seconds: 5\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find("\nprobe_success 1\n"), std::string::npos) << next->body;
  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  // The cancelled probe is no result of its target.
  EXPECT_NE(metrics->body.find("\nstatprobe_exporter_probes_total{result=\"failure\"} 0\n"), std::string::npos)
      << metrics->body;
}

// The timeout in the query is in milliseconds. Times 1,000,000 it is 9,223,372,036,854,000,000
// nanoseconds, just below the 64-bit maximum of 9,223,372,036,854,775,807, so adding it to a clock
// reading or multiplying it by the 10 retries would overflow.
TEST(ExporterEndToEnd, AHugeTimeoutIsCappedByTheExportersOwn) {
  SilentPort silent;
  Exporter exporter({"-timeout", "200"});
  // As asked, the probe would wait for the silent port for 292 years.
  const auto answered = fetch(exporter.port(), probePath(silent.port(), "&timeout=9223372036854&retries=10"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("\nprobe_success 0\n"), std::string::npos);
  EXPECT_NE(answered->body.find("\nstatprobe_failure{reason=\"timeout\"} 1\n"), std::string::npos) << answered->body;
}

TEST(ExporterEndToEnd, RepeatedProtocolsAreTriedOnceAndMoreThanThereAreIs400) {
  CountingUdpPort peer;
  Exporter exporter({"-timeout", "100"});
  // Sends one probe and returns how many datagrams it caused. take() empties the queue, so each
  // call counts its own probe only.
  const auto probe = [&](const std::string& protocols) {
    const auto answered = fetch(exporter.port(), probePath(peer.port(), "&protocols=" + protocols));
    EXPECT_TRUE(answered && answered->status == 200) << protocols;
    return peer.take();
  };
  // Used as the measure for the next probe instead of a fixed number, so the test does not depend
  // on how many retries the exporter makes by default.
  const int once = probe("minecraft_udp");
  EXPECT_GT(once, 0);
  EXPECT_EQ(probe("minecraft_udp,minecraft_udp,minecraft_udp,minecraft_udp"), once);
  const int two = probe("source,minecraft_udp");
  EXPECT_GT(two, once);
  EXPECT_EQ(probe("source,minecraft_udp,source,minecraft_udp,source"), two);

  // One name plus 499 more makes the 500 that the message has to state.
  std::string many = "minecraft_udp";
  for (int i = 1; i < 500; ++i) many += ",minecraft_udp";
  const auto refused = fetch(exporter.port(), probePath(peer.port(), "&protocols=" + many));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // rfind from position 0 is a "starts with" test. The number of known protocols comes after this
  // text and is left open, so adding a protocol does not break the test.
  EXPECT_EQ(refused->body.rfind("too many protocols: 500 names given, there are ", 0), 0u) << refused->body;
  // The request was refused before a single datagram left.
  EXPECT_EQ(peer.take(), 0);
}

TEST(ExporterEndToEnd, HealthAndMetricsAnswerWhileProbesHoldEverySlotAndConnection) {
  SilentPort silent;
  // Four probes meet two slots and four connections: two run, two wait in line, and no connection
  // for probes is left. The long timeout keeps it that way for the whole test.
  Exporter exporter({"-parallel", "2", "-connections", "4", "-timeout", "10000"});
  std::vector<std::unique_ptr<Client>> probing;
  for (int i = 0; i < 4; ++i) {
    probing.push_back(std::make_unique<Client>(exporter.port()));
    ASSERT_TRUE(probing.back()->send(get(probePath(silent.port()))));
  }
  ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_in_flight 2"));
  ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_waiting 2"));
  // More idle connections than the room kept beside them: the ones that
  // waited longest give way.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(exporter.port()));
  for (int i = 0; i < 3; ++i) {
    // Repeated, with the counts checked each time, so that making room for these requests is shown
    // not to cost a running or waiting probe its connection.
    const auto healthy = fetch(exporter.port(), "/-/healthy");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200);
    EXPECT_EQ(healthy->body, "OK\n");
    const auto metrics = fetch(exporter.port(), "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("\nstatprobe_exporter_probes_in_flight 2\n"), std::string::npos);
    EXPECT_NE(metrics->body.find("\nstatprobe_exporter_probes_waiting 2\n"), std::string::npos);
  }
  // A probe has no room there.
  const auto refused = fetch(exporter.port(), probePath(silent.port()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "every connection for probes is taken (-connections)\n");
}

// The sample's value in the exporter's own metrics, or -1.
long ownCounter(const std::string& metrics, const std::string& sample) {
  // Returns -1 for a sample that is missing, which keeps it apart from a counter that is there and
  // stands at 0. The sample has to be given with its labels, exactly as printed.
  const auto at = metrics.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  // The + 2 covers the line end before the sample and the space behind it. For "\nabc 7" with at =
  // 0 and a name of 3 characters, the number starts at index 5.
  return std::atol(metrics.c_str() + at + sample.size() + 2);
}

TEST(ExporterEndToEnd, OutOfDescriptorsTheConnectionIdleLongestMakesRoomForANewOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  Exporter exporter;
  // Measured on the running exporter, because the limit set below has to lie just above what it
  // already uses.
  const std::size_t open = openDescriptors(exporter.pid());
  // Room for a few more descriptors only.
  const rlimit few{open + 8, open + 8};
  ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<Client>> idle;
  // 40 connections for 8 free descriptors leave at least 32 that must give way; the check below
  // asks for 30. connected() holds for all of them, since the kernel completes the connections
  // before the exporter accepts them.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>(exporter.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto healthy = fetch(exporter.port(), "/-/healthy");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_GE(ownCounter(metrics->body, "statprobe_exporter_rejected_requests_total{reason=\"connection_limit\"}"), 30)
      << metrics->body;
  // Room was made, not waited for: no idle connection has reached its time limit yet.
  EXPECT_EQ(ownCounter(metrics->body, "statprobe_exporter_rejected_requests_total{reason=\"request_timeout\"}"), 0);
}

TEST(ExporterEndToEnd, AllowRefusesTargetsOutsideItsNetworksAfterResolvingNames) {
  if (!DnsServer::available()) GTEST_SKIP() << "dnsmasq is not installed";
  DemoServer demo;
  // The two names resolve to different loopback addresses, so the verdict on a name can come only
  // from the address behind it.
  DnsServer dns({"--address=/inside.test/127.0.0.1", "--address=/outside.test/127.0.0.2"});
  Exporter exporter({"-allow", "127.0.0.1/32,::1", "-dns", dns.address()});
  const std::string port = std::to_string(demo.port());
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.2:" + port, 403},
      {"inside.test:" + port, 200},
      {"outside.test:" + port, 403},
      {"%5B::2%5D:" + port, 403},
  };
  for (const auto& c : cases) {
    const auto answered = fetch(exporter.port(), "/probe?target=" + c.target);
    ASSERT_TRUE(answered) << c.target;
    EXPECT_EQ(answered->status, c.status) << c.target << ": " << answered->body;
    if (c.status == 200) {
      EXPECT_NE(answered->body.find("\nprobe_success 1\n"), std::string::npos) << c.target;
    } else {
      // A refusal is told by its text as well as its status, so a 403 for some other reason would
      // not pass.
      EXPECT_NE(answered->body.find("is outside the networks that may be probed"), std::string::npos);
    }
  }
  // A name that does not resolve is a failed probe of the lookup class, not a refusal.
  const auto unknown = fetch(exporter.port(), "/probe?target=nowhere.test:" + port);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_NE(unknown->body.find("\nstatprobe_failure{reason=\"lookup\"} 1\n"), std::string::npos) << unknown->body;
}

TEST(ExporterEndToEnd, SigtermEndsTheProcessWithStatus0WhileAProbeIsInFlight) {
  SilentPort silent;
  // Each signal gets an exporter of its own, as the one before has ended.
  for (const int signal : {SIGTERM, SIGINT}) {
    Exporter exporter({"-timeout", "10000"});
    Client probing(exporter.port());
    ASSERT_TRUE(probing.send(get(probePath(silent.port()))));
    // A kept-alive connection with no request pending. It must not hold up the end of the process.
    Client idle(exporter.port());
    ASSERT_TRUE(idle.send(get("/-/healthy")));
    ASSERT_TRUE(idle.answer());
    ASSERT_TRUE(metricsShow(exporter.port(), "statprobe_exporter_probes_in_flight 1"));
    // The probe alone would take 80 s; stopping cuts it short.
    EXPECT_EQ(exporter.stop(signal, 8s), 0);
    // Whether the cut-off probe still gets an answer is left open. If one comes, it has to say
    // that the probe failed.
    const auto answered = probing.answer(2s);
    if (answered) {
      EXPECT_NE(answered->body.find("\nprobe_success 0\n"), std::string::npos);
    }
    EXPECT_TRUE(probing.closedWithin(2s));
    EXPECT_TRUE(idle.closedWithin(2s));
  }
}

// The hostile server's 8.3 MB Source name (24 MB once every byte is
// U+FFFD) makes a small answer with every sample, even where no temporary
// file can be made.
TEST(ExporterEndToEnd, AHugeNameMakesASmallWholeAnswerWithoutATemporaryFile) {
  HostileServer server(hugeSplitName());
  // The temporary directory named here does not exist, so an attempt to create a file in it fails.
  Exporter exporter({"-timeout", "2000"}, {"TMPDIR=/nonexistent/statprobe"});
  const auto probed = fetch(exporter.port(), probePath(server.port(), "&protocols=minecraft_udp,source"));
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->status, 200);
  // 64 * 1024 is 65,536 bytes for the whole answer, against a name of several megabytes.
  EXPECT_LE(probed->body.size(), 64u * 1024) << probed->body.size();
  EXPECT_NE(probed->body.find("\nprobe_success 1\n"), std::string::npos) << probed->body;
  EXPECT_NE(probed->body.find("\nstatprobe_info{protocol=\"source\",version=\""), std::string::npos);
  // The three bytes are U+FFFD in UTF-8, the replacement for bytes that are not valid text.
  EXPECT_NE(probed->body.find("\nstatprobe_name_info{name=\"\xef\xbf\xbd"), std::string::npos);
  // These bytes are U+2026, the ellipsis, right before the closing quote: the name is cut off with
  // a visible mark, and the sample line is still complete.
  EXPECT_NE(probed->body.find("\xe2\x80\xa6\"} 1\n"), std::string::npos);
  EXPECT_NE(probed->body.find("\nstatprobe_players_online "), std::string::npos);
  EXPECT_NE(probed->body.find("\nstatprobe_latency_seconds "), std::string::npos);
  expectCleanMetrics(probed->body);
}

// A real Prometheus scrapes the exporter through the relabelling of the
// README and its query API tells each target's probe_success.
TEST(ExporterEndToEnd, PrometheusScrapesThroughTheRelabellingAndSeesUpAndDown) {
  if (!haveTool("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  DemoServer demo("source,minecraft_udp,minecraft_tcp", 60);
  SilentPort silent;
  // Keeps the probe of the silent port short, as the scrape gives up after 1 s.
  Exporter exporter({"-timeout", "200"});
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto directory = std::filesystem::temp_directory_path() / ("statprobe-prometheus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory / "data");
  const std::string up = "127.0.0.1:" + std::to_string(demo.port());
  const std::string down = "127.0.0.1:" + std::to_string(silent.port());
  {
    // The stream lives in a block of its own so that the file is flushed and closed before
    // Prometheus reads it.
    std::ofstream config(directory / "prometheus.yml");
    // The order of the three relabelling steps matters. The address is first copied into the
    // target parameter and from there into instance, and only then replaced by the exporter's.
    // With the last step first, the real target would be lost and both scrapes would ask the
    // exporter to probe itself.
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: statprobe\n"
              "    metrics_path: /probe\n"
              "    static_configs:\n"
              "      - targets: ['" << up << "', '" << down << "']\n"
              "    relabel_configs:\n"
              "      - source_labels: [__address__]\n"
              "        target_label: __param_target\n"
              "      - source_labels: [__param_target]\n"
              "        target_label: instance\n"
              "      - target_label: __address__\n"
              "        replacement: 127.0.0.1:" << exporter.port() << "\n";
  }
  const uint16_t webPort = freePort();
  Background prometheus(toolPath("prometheus"),
                        {"prometheus", "--config.file=" + (directory / "prometheus.yml").string(),
                         "--storage.tsdb.path=" + (directory / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(webPort)});
  // Keyed by instance, which holds the probed address thanks to the relabelling. The loop ends
  // once both targets have a sample.
  std::map<std::string, std::string> seen;
  const auto deadline = Clock::now() + 40s;
  while (Clock::now() < deadline && seen.size() < 2) {
    std::this_thread::sleep_for(500ms);
    const std::string body = httpGet(webPort, "/api/v1/query?query=probe_success", 2s);
    // Empty while Prometheus is still starting, so it just means another try.
    if (body.empty()) continue;
    // Passing an error code makes the parser report bad input here instead of throwing, so a
    // half-ready answer is retried too.
    boost::system::error_code failed;
    const auto document = boost::json::parse(body, failed);
    if (failed || !document.is_object()) continue;
    const auto* data = document.as_object().if_contains("data");
    if (data == nullptr) continue;
    for (const auto& sample : data->as_object().at("result").as_array()) {
      const auto& metric = sample.as_object().at("metric").as_object();
      const auto* instance = metric.if_contains("instance");
      if (instance == nullptr) continue;
      // A sample's value is a pair of the time and the number written as a string, so index 1 is
      // the probe_success to compare.
      seen[std::string(instance->as_string())] = std::string(sample.as_object().at("value").as_array()[1].as_string());
    }
  }
  std::error_code ignored;
  // Prometheus is still running at this point and may be writing to the directory, so a failed
  // removal does not fail the test.
  std::filesystem::remove_all(directory, ignored);
  // A target that was not seen gets an empty string from operator[], so the comparison fails and
  // names what is missing.
  EXPECT_EQ(seen[up], "1");
  EXPECT_EQ(seen[down], "0");
}

// The exporter with its standard error in a file, for the tests of its
// log: started as Exporter is, waited for until it says where it listens.
class LoggedExporter {
 public:
  explicit LoggedExporter(std::vector<std::string> args) {
    // An array rather than a string constant, because mkstemp writes the name it chose over the
    // X's.
    char name[] = "/tmp/statprobe-exporter-log-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) throw std::runtime_error("mkstemp");
    path_ = name;
    args.insert(args.begin(), {"statprobe-exporter", "-listen", "127.0.0.1:0"});
    // Holds pointers into the strings of args, so args must not change any more from here until
    // the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The exporter gets an empty environment, so nothing set in the test's own can change what it
    // logs.
    char* noEnvironment[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error goes to the file already open in the parent. The child then has its own
    // descriptor for it, which is why the parent can close its copy after the spawn.
    posix_spawn_file_actions_adddup2(&actions, file, 2);
    const int failed = posix_spawn(&pid_, STATPROBE_EXPORTER_BINARY, &actions, nullptr, argv.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(file);
    if (failed != 0) throw std::runtime_error("posix_spawn");
    // The first whole line is the sign that the exporter listens; before that there is no port to
    // read.
    if (!holdsWithin([&] { return log().find('\n') != std::string::npos; }, 5s)) {
      throw std::runtime_error("the exporter did not start: " + log());
    }
    const std::string first = log().substr(0, log().find('\n'));
    port_ = static_cast<uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
  }
  // SIGKILL can't be held up by a probe still running. waitpid then collects the process, so that
  // no zombie is left and nothing writes to the file when it is removed.
  ~LoggedExporter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove(path_);
  }
  LoggedExporter(const LoggedExporter&) = delete;
  LoggedExporter& operator=(const LoggedExporter&) = delete;
  uint16_t port() const { return port_; }
  // Everything it has written to standard error so far.
  std::string log() const {
    // Opened anew on each call, so it shows all that has been written up to now. The last line may
    // still be incomplete.
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Its log lines after the first ("listening on").
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::string text = log();
    // at stands on the line end before the next line, and starting at the first one skips the
    // first line. For "L\nab\nc", at is 1 and end is 4, which yields "ab"; "c" has no line end yet
    // and is left out.
    for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
      const auto end = text.find('\n', at + 1);
      if (end == std::string::npos) break;
      found.push_back(text.substr(at + 1, end - at - 1));
      at = end;
    }
    return found;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A Minecraft query server whose name is hostile to a web page: markup, a
// script, both kinds of quote. Every other request goes unanswered, and
// there is no TCP listener.
constexpr std::string_view kHostileName = "<script>alert(1)</script> \"double\" 'single' & <b>bold</b>";

HostileServer::Script hostileNameScript() {
  HostileServer::Script script;
  script.udp = [](RequestKind kind, const Bytes& request) -> std::vector<Datagram> {
    // An empty list of datagrams leaves the request unanswered.
    if (kind != RequestKind::MinecraftHandshake && kind != RequestKind::MinecraftStat) return {};
    Bytes reply{kind == RequestKind::MinecraftHandshake ? uint8_t{0x09} : uint8_t{0x00}};
    // A request starts with two fixed bytes and one for its type, so the session id is bytes 3 to
    // 6. A client matches an answer to its request by this id.
    reply.insert(reply.end(), request.begin() + 3, request.begin() + 7);  // the session id, echoed
    // Strings in this protocol end with a zero byte and carry no length.
    const auto text = [&](std::string_view value) {
      reply.insert(reply.end(), value.begin(), value.end());
      reply.push_back(0);
    };
    if (kind == RequestKind::MinecraftHandshake) {
      text("9513307");
      return {{0ms, reply}};
    }
    // The length is given because the text contains zero bytes: 8 letters and 3 more bytes make
    // 11. Without it the view would end at the first zero, after 8.
    const std::string_view head("splitnum\0\x80\0", 11);
    reply.insert(reply.end(), head.begin(), head.end());
    for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"hostname", kHostileName},
                                     {"gametype", "SMP"}, {"game_id", "MINECRAFT"}, {"version", "1.20.4"},
                                     {"plugins", ""}, {"map", "world"}, {"numplayers", "1"}, {"maxplayers", "5"},
                                     {"hostport", "25565"}, {"hostip", "127.0.0.1"}}) {
      text(key);
      text(value);
    }
    // An empty key ends the list of pairs. An empty value, such as that of "plugins" above, does
    // not.
    reply.push_back(0);
    // Again with an explicit length, for the two zeros at the end: one byte, the 7 of "player_"
    // and 2 make 10.
    const std::string_view players("\x01player_\0\0", 10);
    reply.insert(reply.end(), players.begin(), players.end());
    text("Alex");
    // An empty name ends the list of players.
    reply.push_back(0);
    return {{0ms, reply}};
  };
  return script;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Goes on one character after each match, so overlapping matches count as well: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ExporterEndToEnd, DebugAnswersTheProbesLogThenTheMetricsItWouldHaveAnswered) {
  DemoServer demo;
  Exporter exporter;
  const auto debugged = fetch(exporter.port(), probePath(demo.port(), "&debug=true"));
  ASSERT_TRUE(debugged);
  EXPECT_EQ(debugged->status, 200);
  EXPECT_EQ(debugged->field("Content-Type"), "text/plain; charset=utf-8");
  const std::string& body = debugged->body;
  // The heading is exactly 20 characters with its line feed, so nothing may stand before it or be
  // added to that line.
  ASSERT_EQ(body.substr(0, 20), "Logs for the probe:\n") << body;
  const std::string address = "127.0.0.1:" + std::to_string(demo.port());
  // Each attempt's start, dial and end, the winner's exchange, and the choice.
  for (const std::string& line : std::vector<std::string>{"minecraft_udp: attempt of " + address, "source: attempt of " + address,
                                 "minecraft_tcp: attempt of " + address, "minecraft_udp: dial udp " + address,
                                 "minecraft_tcp: dial tcp " + address, "minecraft_udp: sent 7 bytes \"\\xfe\\xfd\\t",
                                 "minecraft_udp: received ", "minecraft_udp: answered\n",
                                 "detection: chose minecraft_udp, its answer: the highest-priority protocol that "
                                 "answered\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }
  // One datagram for the handshake and one for the status, so the demo server answered each at the
  // first try.
  EXPECT_EQ(countOf(body, "minecraft_udp: sent "), 2u);
  const std::string metricsHead = "\nMetrics that would have been returned:\n";
  const auto metricsAt = body.find(metricsHead);
  ASSERT_NE(metricsAt, std::string::npos);
  // What follows the heading has to be a complete metrics page by itself, so it is cut out and
  // checked like any other.
  const std::string metrics = body.substr(metricsAt + metricsHead.size());
  EXPECT_NE(metrics.find("\nprobe_success 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nstatprobe_players_online 3\n"), std::string::npos);
  expectCleanMetrics(metrics);

  // Without debug=true, or with another value, the answer is the metrics alone.
  for (const std::string extra : {"", "&debug=false", "&debug=1"}) {
    const auto plain = fetch(exporter.port(), probePath(demo.port(), extra));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << extra;
    EXPECT_EQ(plain->body.find("Logs for the probe"), std::string::npos) << extra;
  }

  // A refused port: every attempt's error, and the highest-ranked one chosen.
  const auto refused = fetch(exporter.port(), probePath(1, "&debug=true"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("minecraft_tcp: dial tcp 127.0.0.1:1: failed (refused): connection refused\n"),
            std::string::npos)
      << refused->body;
  EXPECT_NE(refused->body.find("detection: chose minecraft_udp, its error: no protocol answered"), std::string::npos);
  EXPECT_NE(refused->body.find("\nstatprobe_failure{reason=\"refused\"} 1\n"), std::string::npos);
}

TEST(ExporterEndToEnd, EveryAnswerForbidsSniffingAndScriptsAndMetricsCarryTheBuild) {
  Exporter exporter;
  // Covers each kind of answer: pages, metrics, a failed probe, a 400 and a 404. /log?id=1 comes
  // last, when the failed probe of 127.1 is there for it to show.
  for (const std::string path : {"/", "/metrics", "/-/healthy", "/probe?target=127.1", "/probe", "/nowhere",
                                 "/log?id=1"}) {
    const auto answered = fetch(exporter.port(), path);
    ASSERT_TRUE(answered) << path;
    EXPECT_EQ(answered->field("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(answered->field("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
              "frame-ancestors 'none'")
        << path;
  }
  const auto metrics = fetch(exporter.port(), "/metrics");
  ASSERT_TRUE(metrics);
  const auto at = metrics->body.find("\nstatprobe_exporter_build_info{");
  ASSERT_NE(at, std::string::npos) << metrics->body;
  // at is the line end before the sample, so the line starts one later and ends before the next
  // line end.
  const std::string line = metrics->body.substr(at + 1, metrics->body.find('\n', at + 1) - at - 1);
  EXPECT_NE(line.find("version=\"0.1.0\""), std::string::npos) << line;
  EXPECT_NE(line.find("compiler=\"GNU "), std::string::npos) << line;
  const auto revision = line.find("revision=\"");
  ASSERT_NE(revision, std::string::npos) << line;
  // revision=" is 10 characters long; the value runs from there to the next quote.
  const std::string value = line.substr(revision + 10, line.find('"', revision + 10) - revision - 10);
  // A build that knows no revision says "unknown"; otherwise the value has to be lower-case
  // hexadecimal and not empty.
  EXPECT_TRUE(value == "unknown" || (!value.empty() && value.find_first_not_of("0123456789abcdef") == std::string::npos))
      << value;
  EXPECT_EQ(line.substr(line.size() - 2), " 1");
  expectCleanMetrics(metrics->body);
}

TEST(ExporterEndToEnd, TheStatusPageListsTheLastProbesEscapedWithLinksToTheirLogs) {
  DemoServer demo;
  HostileServer hostile(hostileNameScript());
  Exporter exporter;
  // Decodes to a script element around alert(2). The other number keeps it apart from the alert(1)
  // in the server's name, so the page is checked for text from a client and from a server
  // separately.
  const std::string hostileTarget = "/probe?target=%3Cscript%3Ealert(2)%3C%2Fscript%3E";
  // These four probes get the numbers 1 to 4 in this order, the invalid target included. The log
  // requests at the end rely on that.
  ASSERT_TRUE(fetch(exporter.port(), probePath(demo.port())));
  ASSERT_TRUE(fetch(exporter.port(), probePath(hostile.port())));
  ASSERT_TRUE(fetch(exporter.port(), hostileTarget));
  ASSERT_TRUE(fetch(exporter.port(), probePath(1)));

  const auto page = fetch(exporter.port(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page->body;
  // Nothing from a server or a client is markup.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &quot;double&quot; &#39;single&#39; &amp; "
                      "&lt;b&gt;bold&lt;/b&gt;"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // Newest first, each with its result, reason and log link.
  const auto refused = html.find("<td>127.0.0.1:1</td><td>failed (minecraft_udp)</td><td>refused</td>");
  const auto invalid = html.find("<td>failed</td><td>invalid</td>");
  const auto named = html.find("answered (minecraft_udp): <span class=\"name\">&lt;script&gt;");
  const auto demoRow = html.find("answered (minecraft_udp): <span class=\"name\">A statprobe demo server</span>");
  ASSERT_NE(refused, std::string::npos) << html;
  ASSERT_NE(invalid, std::string::npos) << html;
  ASSERT_NE(named, std::string::npos) << html;
  ASSERT_NE(demoRow, std::string::npos) << html;
  // A smaller position in the page means a higher row: probe 4 comes before 3, 3 before 2 and 2
  // before 1.
  EXPECT_LT(refused, invalid);
  EXPECT_LT(invalid, named);
  EXPECT_LT(named, demoRow);
  EXPECT_NE(html.find("<form action=\"probe\" method=\"get\">"), std::string::npos);
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"debug\" value=\"true\">"), std::string::npos);
  // No -timeout was given, so the page shows the value in force by default.
  EXPECT_NE(html.find("<th>-timeout</th><td>1000 ms</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>version</th><td>0.1.0</td>"), std::string::npos);

  const auto log = fetch(exporter.port(), "/log?id=4");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->field("Content-Type"), "text/plain; charset=utf-8");
  // 44 characters reach just past the number 4, so whatever follows it in the heading is not
  // compared.
  EXPECT_EQ(log->body.substr(0, 44), "Logs for the probe of \"127.0.0.1:1\" (probe 4");
  EXPECT_NE(log->body.find("minecraft_tcp: dial tcp 127.0.0.1:1: failed (refused)"), std::string::npos) << log->body;
  const auto hostileLog = fetch(exporter.port(), "/log?id=2");
  ASSERT_TRUE(hostileLog);
  EXPECT_NE(hostileLog->body.find("minecraft_udp: answered\n"), std::string::npos) << hostileLog->body;
  // 0 and 5 lie just outside the four probes, and the last number is larger than 64 bits can hold.
  // It must be turned away like the others and not wrap round to a valid number.
  for (const std::string gone : {"/log?id=0", "/log?id=5", "/log?id=x", "/log", "/log?id=99999999999999999999"}) {
    const auto missing = fetch(exporter.port(), gone);
    ASSERT_TRUE(missing) << gone;
    EXPECT_EQ(missing->status, 404) << gone;
  }
}

TEST(ExporterEndToEnd, AFailedProbeIsOneLogfmtLineAndAtDebugSoIsEveryProbe) {
  DemoServer demo;
  {
    LoggedExporter exporter({});
    // Answered, so at the default level it leaves no line; the two lines expected below are those
    // of the failures alone.
    ASSERT_TRUE(fetch(exporter.port(), probePath(demo.port())));
    ASSERT_TRUE(fetch(exporter.port(), probePath(1)));
    // The target decodes to a quoted "a", a line feed and "b". Written out as it is, it would
    // split the log line in two.
    ASSERT_TRUE(fetch(exporter.port(), "/probe?target=%22a%0Ab%22"));
    // Waits for the file rather than for the answers, as nothing here fixes whether a line is
    // written before or after its probe is answered.
    ASSERT_TRUE(holdsWithin([&] { return exporter.lines().size() >= 2; }, 5s)) << exporter.log();
    const auto lines = exporter.lines();
    ASSERT_EQ(lines.size(), 2u) << exporter.log();
    EXPECT_EQ(lines[0].substr(0, 3), "ts=");
    EXPECT_NE(lines[0].find(" level=warn msg=\"probe failed\" target=127.0.0.1:1 protocol=minecraft_udp "
                            "reason=refused duration="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" error=\"read udp 127.0.0.1:1: connection refused\""), std::string::npos) << lines[0];
    // The client's quotes and line feed stay inside one quoted value.
    EXPECT_NE(lines[1].find(" target=\"\\\"a\\nb\\\"\" protocol=\"\" reason=invalid "), std::string::npos) << lines[1];
  }
  {
    LoggedExporter exporter({"-log.level", "debug"});
    ASSERT_TRUE(fetch(exporter.port(), probePath(demo.port())));
    ASSERT_TRUE(holdsWithin([&] { return !exporter.lines().empty(); }, 5s)) << exporter.log();
    // The first line is taken because a single probe was made; the line saying where the exporter
    // listens is already left out by lines().
    const std::string line = exporter.lines().front();
    EXPECT_NE(line.find(" level=debug msg=\"probe answered\" target=127.0.0.1:" + std::to_string(demo.port()) +
                        " protocol=minecraft_udp name=\"A statprobe demo server\" duration="),
              std::string::npos)
        << line;
  }
  {
    // At this level even a failed probe stays out of the log. That a line is absent can't be
    // waited for, so a later request stands in for the wait.
    LoggedExporter exporter({"-log.level", "error"});
    ASSERT_TRUE(fetch(exporter.port(), probePath(1)));
    ASSERT_TRUE(fetch(exporter.port(), "/-/healthy"));  // answered after the probe's line would be
    EXPECT_TRUE(exporter.lines().empty()) << exporter.log();
  }
}

}  // namespace
}  // namespace statprobe::testing
