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

// The port the kernel gave a socket bound to port 0. It returns 0 on failure, which freePort takes
// as no port.
uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A port free for both UDP and TCP on 127.0.0.1 right now; dnsmasq takes
// both.
uint16_t freePort() {
  // The kernel picks the UDP port, then TCP is tried on the same number while the UDP socket still
  // holds it. Both are closed on return, so the port is not reserved and callers must cope with
  // losing it.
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
  // Twelve header bytes, twelve for the name and four for type and class make the 28 bytes.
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
    // On a connected UDP socket a closed port shows up as a receive error, so poll wakes at once
    // and recv returns -1. Twelve bytes is a full DNS header; the reply code does not matter.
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
  // These pointers refer into the strings of args, which must not change or go away before execv.
  // The list is built before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Close-on-exec applies to this descriptor but not to its dup2 copies, so dnsmasq keeps only 0,
  // 1 and 2 from it.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come. A changed parent
    // id reveals that case, and the child leaves by itself.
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
      // The child has exited and is reaped here. Clearing pid_ keeps the code below from
      // signalling a process id that may since have been reused.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20'000);
    }
    // Reached with a live child only when all 250 waits ran out. It is killed and reaped here
    // because the destructor does not run when a constructor throws.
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
  // Asks the kernel to attach its receive time to each datagram; firstArrival depends on it.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

SilentUdpServer::~SilentUdpServer() { ::close(fd_); }

std::string SilentUdpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Empties the socket's queue without blocking. The queue is shared with firstArrival, so datagrams
// taken by one are not seen by the other. One longer than the buffer is cut but still counts once.
std::size_t SilentUdpServer::takeReceived() {
  std::size_t count = 0;
  char datagram[512];
  while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++count;
  return count;
}

std::optional<std::chrono::system_clock::time_point> SilentUdpServer::firstArrival() {
  std::optional<std::chrono::system_clock::time_point> first;
  // The message header is set up anew on each pass because recvmsg overwrites its control length.
  // The loop ends when recvmsg fails, as it does once the queue is empty.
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
      // Copied rather than read through a pointer, since control data need not be aligned for a
      // timespec.
      std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
      const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      if (!first || at < *first) first = at;
    }
  }
}


// --- ScriptedDnsServer -------------------------------------------------------

namespace {

// Appends in network byte order: 25599 is 0x63ff and becomes 0x63, 0xff.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Writes each label after its length and ends with a zero byte: "mc.test" becomes 2, "mc", 4,
// "test", 0, nine bytes in all. A trailing dot changes nothing, and an empty name gives the zero
// byte alone.
std::vector<uint8_t> wireName(std::string_view name) {
  std::vector<uint8_t> wire;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  wire.push_back(0);
  return wire;
}

// The question of a query, or nullopt when it has none that can be read.
std::optional<DnsQuestion> readQuestion(const uint8_t* bytes, std::size_t length) {
  // Bytes 4 and 5 hold the question count. Only the first question is read, even if the query has
  // more.
  if (length < 12 || (bytes[4] << 8 | bytes[5]) < 1) return std::nullopt;
  DnsQuestion question;
  question.id = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  std::size_t at = 12;
  while (true) {
    if (at >= length) return std::nullopt;
    const uint8_t label = bytes[at];
    if (label == 0) break;
    // Lengths above 63 include compression pointers, which are refused rather than followed. The
    // second test keeps the label inside the query.
    if (label > 63 || at + 1 + label > length) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name.append(reinterpret_cast<const char*>(bytes + at + 1), label);
    at += 1 + label;
  }
  // The zero byte, type and class must all fit. For "ready.test" the zero byte is at 23, so 23 + 5
  // = 28 bytes are just enough, and the type is read from bytes 24 and 25.
  if (at + 5 > length) return std::nullopt;
  question.type = static_cast<uint16_t>(bytes[at + 1] << 8 | bytes[at + 2]);
  // A count above zero in the additional section is enough; the record itself is not looked at.
  question.edns = (bytes[10] << 8 | bytes[11]) > 0;
  return question;
}

std::string endpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Reads exactly length bytes within a second; false otherwise.
bool readAll(int fd, uint8_t* into, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    pollfd entry{fd, POLLIN, 0};
    // The second limits each wait, not the whole read, so bytes that trickle in can take longer in
    // total.
    if (::poll(&entry, 1, 1000) <= 0) return false;
    const ssize_t n = ::recv(fd, into + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DnsRecord dnsA(std::string name, std::string_view ipv4) {
  DnsRecord record{std::move(name), 1, std::vector<uint8_t>(4)};
  // The data is already sized to four bytes because inet_pton writes straight into it. Any result
  // but 1 means the text is not an IPv4 address.
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), record.data.data()) != 1) throw std::invalid_argument("ipv4");
  return record;
}

DnsRecord dnsAaaa(std::string name, std::string_view ipv6) {
  DnsRecord record{std::move(name), 28, std::vector<uint8_t>(16)};
  if (::inet_pton(AF_INET6, std::string(ipv6).c_str(), record.data.data()) != 1) throw std::invalid_argument("ipv6");
  return record;
}

DnsRecord dnsCname(std::string name, std::string_view target) { return {std::move(name), 5, wireName(target)}; }

// The data is three 16-bit numbers and then the target name: with target "mc.test" that is 6 + 9 =
// 15 bytes.
DnsRecord dnsSrv(std::string name, uint16_t priority, uint16_t weight, uint16_t port, std::string_view target) {
  DnsRecord record{std::move(name), 33, {}};
  put16(record.data, priority);
  put16(record.data, weight);
  put16(record.data, port);
  const auto wire = wireName(target);
  record.data.insert(record.data.end(), wire.begin(), wire.end());
  return record;
}

std::vector<uint8_t> dnsReply(const DnsQuestion& question, const std::vector<DnsRecord>& answers, DnsShape shape) {
  std::vector<uint8_t> reply;
  put16(reply, question.id);
  // Authoritative and recursion desired are always set, whatever the query had. The default shape
  // gives 0x85, and a truncated one 0x87.
  reply.push_back(static_cast<uint8_t>((shape.response ? 0x80 : 0) | 0x04 | (shape.truncated ? 0x02 : 0) | 0x01));
  reply.push_back(static_cast<uint8_t>(0x80 | (shape.rcode & 0x0f)));  // recursion available
  // Section counts: one question, the answers, and nothing in the authority and additional
  // sections. An EDNS query therefore gets no OPT record back.
  put16(reply, 1);
  put16(reply, static_cast<uint16_t>(answers.size()));
  put16(reply, 0);
  put16(reply, 0);
  const auto name = wireName(question.name);
  reply.insert(reply.end(), name.begin(), name.end());
  put16(reply, question.type);
  put16(reply, 1);
  for (const DnsRecord& record : answers) {
    // Each record carries its own owner name, so a CNAME and the address of its target can go in
    // one reply.
    const auto owner = wireName(record.name);
    reply.insert(reply.end(), owner.begin(), owner.end());
    put16(reply, record.type);
    put16(reply, 1);
    // The upper half of the 32-bit TTL; the next two bytes complete it.
    put16(reply, 0);
    put16(reply, 60);  // TTL
    put16(reply, static_cast<uint16_t>(record.data.size()));
    reply.insert(reply.end(), record.data.begin(), record.data.end());
  }
  return reply;
}

// A reply waiting for its time. The list of these belongs to the serving thread alone, so it needs
// no lock.
struct ScriptedDnsServer::Held {
  std::chrono::steady_clock::time_point due;
  sockaddr_in to;
  std::vector<std::vector<uint8_t>> datagrams;
};

ScriptedDnsServer::ScriptedDnsServer(Script script, std::size_t capacity)
    : script_(std::move(script)), capacity_(capacity) {
  // A nonzero port_ marks success. Both sockets have to bind the same number; otherwise both are
  // closed and another port is tried.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    const uint16_t port = freePort();
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in address = loopback(port);
    const int on = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(udp_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::bind(tcp_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(tcp_, 64) == 0) {
      port_ = port;
      break;
    }
    ::close(udp_);
    ::close(tcp_);
    udp_ = tcp_ = -1;
  }
  if (port_ == 0) throw std::runtime_error("no free loopback port for the scripted DNS server");
  // Room for the bursts a test sends.
  const int room = 4 << 20;
  ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(udp_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  // Started last, because serve uses the sockets and port set up above.
  thread_ = std::thread([this] { serve(); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
  // The thread must have ended before the sockets are closed, or it could still use their
  // descriptors. An idle loop sees the flag within about 20 ms; a running script is waited for.
  stop_ = true;
  thread_.join();
  ::close(udp_);
  ::close(tcp_);
}

std::string ScriptedDnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

ScriptedDnsServer::Counts ScriptedDnsServer::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

void ScriptedDnsServer::serve() {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + std::chrono::minutes(2);
  std::vector<Held> held;
  std::vector<uint8_t> buffer(65536);
  while (!stop_ && steady_clock::now() < end) {
    // The longest sleep, which bounds how late stop_ is noticed. Held replies shorten it: one due
    // in 7 ms gives a 7 ms wait. An overdue one counts as zero, since a negative timeout would
    // make poll block without limit.
    auto wait = std::chrono::milliseconds(20);
    const auto now = steady_clock::now();
    for (const Held& entry : held) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(entry.due - now, {})));
    }
    pollfd entries[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    ::poll(entries, 2, static_cast<int>(wait.count()));
    // Takes every waiting datagram before any held reply is sent, so a burst meets the capacity
    // limit with the earlier queries still held.
    while (true) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
      if (n < 0) break;
      onDatagram(buffer.data(), static_cast<std::size_t>(n), &from, fromLength, held);
    }
    if ((entries[1].revents & POLLIN) != 0) {
      const int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // Served on this same thread, so UDP queries and held replies wait until the connection is
        // done.
        onConnection(connection);
        ::close(connection);
      }
    }
    const auto due = steady_clock::now();
    for (auto entry = held.begin(); entry != held.end();) {
      if (entry->due > due) {
        ++entry;
        continue;
      }
      for (const auto& datagram : entry->datagrams) {
        ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&entry->to),
                 sizeof entry->to);
      }
      entry = held.erase(entry);
    }
  }
}

void ScriptedDnsServer::onDatagram(const uint8_t* bytes, std::size_t length, const void* from, unsigned,
                                   std::vector<Held>& held) {
  auto question = readQuestion(bytes, length);
  if (!question) return;
  sockaddr_in client{};
  std::memcpy(&client, from, sizeof client);
  question->client = endpointText(client);
  {
    const std::lock_guard lock(mutex_);
    ++counts_.queries;
    // Only delayed queries take up room, as the others are answered before the next is read. A
    // dropped query counts in queries but not in seen, so its repeat is still the first the script
    // sees.
    if (held.size() >= capacity_) {
      ++counts_.dropped;
      return;
    }
    question->seen = ++seen_[question->client + " " + question->name + " " + std::to_string(question->type)];
  }
  // The lock is released by now, so a script may call counts() without deadlock.
  DnsResponse response = script_(*question);
  if (response.after.count() > 0) {
    held.push_back({std::chrono::steady_clock::now() + response.after, client, std::move(response.datagrams)});
    const std::lock_guard lock(mutex_);
    counts_.mostHeld = std::max(counts_.mostHeld, held.size());
    return;
  }
  for (const auto& datagram : response.datagrams) {
    ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  }
}

void ScriptedDnsServer::onConnection(int fd) {
  uint8_t prefix[2];
  if (!readAll(fd, prefix, 2)) return;
  // Over TCP a message follows its two-byte length: 0x00, 0x1c announces 28 bytes. One query is
  // read per connection.
  std::vector<uint8_t> query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
  if (!readAll(fd, query.data(), query.size())) return;
  auto question = readQuestion(query.data(), query.size());
  if (!question) return;
  question->client = "tcp";
  question->overTcp = true;
  {
    const std::lock_guard lock(mutex_);
    ++counts_.queries;
    // The key has no port, so repeats of a question over separate connections are counted
    // together, unlike over UDP.
    question->seen = ++seen_["tcp " + question->name + " " + std::to_string(question->type)];
  }
  const DnsResponse response = script_(*question);
  for (const auto& datagram : response.datagrams) {
    // Each datagram of the response becomes one message with its own length in front. MSG_NOSIGNAL
    // keeps a client that has already hung up from ending the process with SIGPIPE.
    const uint8_t length[2] = {static_cast<uint8_t>(datagram.size() >> 8), static_cast<uint8_t>(datagram.size())};
    ::send(fd, length, 2, MSG_NOSIGNAL);
    ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }
}
}  // namespace statprobe::testing
