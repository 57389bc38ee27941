// SPDX-License-Identifier: MIT
// How: the Resolver keeps one Link per DNS server: a UDP socket, opened
// when a question goes out to the server and closed when none is out or
// waiting, the table of the questions out by id, and the line of those
// waiting for a place. A Link reads every datagram whole, checks it against
// the question its id names (dns_message.h) and hands a reply to that
// question's lookup; foreign datagrams are dropped where they arrive.
//
// A lookup runs in the coroutine that awaits it. It owns its Questions
// (one per asked type and name), and everything it decides — the next try,
// the next name of the search list, the end — it decides when it resumes:
// a Link only records a reply in the Question and wakes the lookup by
// cancelling the timer it waits on (a poke). So nothing completes inside a
// socket's handler, and a Question, whose destructor takes it out of its
// Link, never outlives its lookup.
//
// c-ares is used for what the system's configuration says (servers, search
// list, ndots, the order of hosts file and DNS) and to read the hosts file;
// it sends nothing.
#include "internal/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <utility>

#include "internal/budget.h"
#include "internal/dns_message.h"
#include "internal/endpoint.h"
#include "statprobe/text.h"

namespace statprobe::internal {
namespace asio = boost::asio;
namespace {

using Clock = Resolver::Clock;

constexpr std::string_view kNotFound = "name or service not known";
constexpr std::string_view kNoAddress = "no address associated with hostname";
constexpr std::string_view kTemporary = "temporary failure in name resolution";
constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kCanceled = "operation canceled";
constexpr std::string_view kClosed = "resolver closed";
constexpr std::string_view kOutOfMemory = "out of memory";

constexpr uint16_t kDnsPort = 53;
// Questions out to one server (lost ones included) at most, of 65,536 ids.
constexpr std::size_t kMostIdsInUse = 32768;
// Datagrams a Link reads in one turn of the loop, at most: every reply that
// has come is read in the turn that sees the first, so a busy loop does not
// take one turn per reply (the answers of a full window and more), and a
// flood still leaves the loop its other work.
constexpr std::size_t kMostReadAtOnce = 4 * Resolver::kMostOutstanding;
constexpr uint8_t kRcodeFormat = 1;  // FORMERR: perhaps a server that knows no EDNS0

Error outOfMemory() { return Error::Local(std::string(kOutOfMemory)); }

// The socket failures that are this machine's, not the server's.
bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

Error startError(int status) {
  if (status == ARES_ENOMEM) return outOfMemory();
  return Error("cannot start the resolver: " + lowercaseFirst(ares_strerror(status)));
}

struct AddrinfoFree {
  void operator()(ares_addrinfo* list) const { ares_freeaddrinfo(list); }
};

std::optional<asio::ip::address> literalAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

std::optional<asio::ip::address> addressOf(const ares_addrinfo_node& node) {
  if (node.ai_family == AF_INET && node.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, node.ai_addr, sizeof in);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (node.ai_family == AF_INET6 && node.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, node.ai_addr, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// IPv4 first, then IPv6, each in the order received, without repeats.
std::vector<asio::ip::address> addressesOf(const ares_addrinfo* list) {
  std::vector<asio::ip::address> addresses;
  for (const bool v4 : {true, false}) {
    for (const ares_addrinfo_node* node = list != nullptr ? list->nodes : nullptr; node != nullptr;
         node = node->ai_next) {
      const auto address = addressOf(*node);
      if (!address || address->is_v4() != v4) continue;
      if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) addresses.push_back(*address);
    }
  }
  return addresses;
}

uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::optional<SrvTarget> chooseSrv(std::span<const SrvRecord> records, uint64_t draw) {
  if (records.empty()) return std::nullopt;
  uint16_t lowest = records.front().priority;
  for (const SrvRecord& record : records) lowest = std::min(lowest, record.priority);
  // Records of weight 0 come first, so a draw of 0 is the only one that
  // picks them.
  uint64_t total = 0;
  for (const SrvRecord& record : records) {
    if (record.priority == lowest) total += record.weight;
  }
  const uint64_t point = draw % (total + 1);
  const SrvRecord* chosen = nullptr;
  uint64_t running = 0;
  for (const bool zeroWeights : {true, false}) {
    for (const SrvRecord& record : records) {
      if (chosen != nullptr || record.priority != lowest || (record.weight == 0) != zeroWeights) continue;
      running += record.weight;
      if (running >= point) chosen = &record;
    }
  }
  if (chosen == nullptr || chosen->host.empty() || chosen->host == ".") return std::nullopt;
  return SrvTarget{chosen->host, chosen->port};
}

// ---------------------------------------------------------------------------

namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The names to ask for name, in order: a name ending in a dot as it is;
// otherwise as it is first when it has at least ndots dots, then with each
// domain of the search list, then as it is when not yet asked.
std::vector<std::string> searchNames(const std::string& name, const std::vector<std::string>& domains, int ndots) {
  if (!name.empty() && name.back() == '.') return {name};
  const bool asIsFirst = std::count(name.begin(), name.end(), '.') >= ndots;
  std::vector<std::string> names;
  if (asIsFirst) names.push_back(name);
  for (const std::string& domain : domains) {
    if (!domain.empty()) names.push_back(name + "." + domain);
  }
  if (!asIsFirst) names.push_back(name);
  return names;
}

// The server a NameServer names, its port set.
udp::endpoint endpointOf(const Address& server) {
  if (server.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), server.ip.data(), bytes.size());
    return {asio::ip::address_v6(bytes), server.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), server.ip.data(), bytes.size());
  return {asio::ip::address_v4(bytes), server.port};
}

udp::endpoint endpointOf(const ares_addr_port_node& node) {
  const uint16_t port = node.udp_port != 0 ? static_cast<uint16_t>(node.udp_port) : kDnsPort;
  if (node.family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &node.addr.addr6, bytes.size());
    return {asio::ip::address_v6(bytes), port};
  }
  return {asio::ip::address_v4(ntohl(node.addr.addr4.s_addr)), port};
}

struct DataFree {
  void operator()(void* data) const { ares_free_data(data); }
};

// What the hosts file says of a name, read by c-ares at once.
struct FileAnswer {
  bool done = false;
  bool abandoned = false;  // the callback comes later and frees this
  bool found = false;
  std::vector<asio::ip::address> addresses;
};

void onFileAnswer(void* data, int status, int, ares_addrinfo* list) noexcept {
  const std::unique_ptr<ares_addrinfo, AddrinfoFree> owned(list);
  auto* answer = static_cast<FileAnswer*>(data);
  if (answer->abandoned) {
    delete answer;
    return;
  }
  answer->done = true;
  if (status != ARES_SUCCESS) return;
  try {
    answer->addresses = addressesOf(list);
    answer->found = !answer->addresses.empty();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

struct Resolver::Configuration {
  std::vector<udp::endpoint> servers;
  std::vector<std::string> domains;
  int ndots = 1;
  std::string order = "fb";      // 'f' the hosts file, 'b' DNS
  ares_channel files = nullptr;  // reads the hosts file and nothing else
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  ~Configuration() {
    if (files != nullptr) ares_destroy(files);
  }
};

// One type asked for one name, owned by its lookup.
struct Resolver::Question {
  enum class State { Unasked, Waiting, Out, OverTcp, Settled };
  enum class Outcome { None, Answer, NoName, Failed };

  Question(Lookup& owner, std::vector<uint8_t> wireName, uint16_t asked, Clock::time_point stop, int allTries,
           std::size_t servers)
      : lookup(&owner), name(std::move(wireName)), type(asked), end(stop), tries(allTries), failed(servers, false) {}
  ~Question();
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  // Out for the first or a later time: when the next try falls due.
  void noteSent(Clock::time_point now) {
    if (sent == 0) firstSent = now;
    ++sent;
    nextTry = sent < tries ? Budget::TryAt(firstSent, end, sent, tries) : Clock::time_point::max();
  }
  void encode() { query = dns::encodeQuery(id, name, type, edns); }
  // Off its Link or TCP exchange, without settling.
  void detach() noexcept;
  bool busy() const { return state == State::Waiting || state == State::Out || state == State::OverTcp; }

  Lookup* lookup;
  std::vector<uint8_t> name;  // as encodeName gives it
  uint16_t type;
  Clock::time_point end;  // the lookup's query end
  int tries;
  std::vector<bool> failed;  // by server: it failed or refused this question
  std::size_t server = 0;    // the one asked now
  uint16_t id = 0;
  bool edns = true;
  std::vector<uint8_t> query;
  State state = State::Unasked;
  std::shared_ptr<Link> link;  // where it waits or is out
  bool placed = false;         // holds one of the Link's places
  std::shared_ptr<TcpTalk> tcp;
  int sent = 0;
  Clock::time_point firstSent{};
  Clock::time_point nextTry = Clock::time_point::max();

  Outcome outcome = Outcome::None;
  std::optional<Error> error;  // with Failed
  std::vector<asio::ip::address> addresses;
  std::vector<SrvRecord> services;
};

// A question asked again over TCP after a truncated reply.
struct Resolver::TcpTalk {
  TcpTalk(std::shared_ptr<Link> server, Question& asked);
  ~TcpTalk();
  TcpTalk(const TcpTalk&) = delete;
  TcpTalk& operator=(const TcpTalk&) = delete;
  std::shared_ptr<Link> link;
  tcp::socket socket;
  Question* question;  // null once the question is gone or moved on
  std::array<uint8_t, 2> prefix{};
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  bool counted = false;
};

class Resolver::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::any_io_executor executor, udp::endpoint server)
      : executor_(std::move(executor)), server_(std::move(server)), socket_(executor_), pace_(executor_),
        buffer_(65536) {
    idState_ = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
               reinterpret_cast<std::uintptr_t>(this);
  }
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  const udp::endpoint& server() const { return server_; }
  std::size_t sockets() const { return (socket_.is_open() ? 1 : 0) + tcpSockets; }

  // Puts question out with a fresh id, or in line when kMostOutstanding are
  // out. An error when no socket could be had, or the Link is closed.
  std::optional<Error> enter(Question& question);
  // Another try of a question out here, with the same id.
  void resend(Question& question) noexcept;
  // Takes question off the Link, lets the next in line out.
  void leave(Question& question) noexcept;
  // The Resolver is going away: nothing more goes out.
  void close() noexcept;

  std::size_t tcpSockets = 0;

 private:
  std::optional<Error> open();
  void place(Question& question);
  void send(Question& question) noexcept;
  void receive();
  // Reads what else has come, up to kMostReadAtOnce datagrams, while the
  // socket of that generation is open.
  void drain(uint64_t generation) noexcept;
  void onDatagram(std::size_t length) noexcept;
  void onRefused() noexcept;
  void admit() noexcept;
  void closeIfIdle() noexcept;
  // Places: a question takes one with every datagram it sends and holds it
  // until answered or for kPaceWindow.
  bool hasRoom(Clock::time_point now) noexcept;
  void take(Question& question, Clock::time_point now);
  void release(Question& question) noexcept;
  void armPace();

  struct Place {
    Question* question;
    Clock::time_point until;
  };

  asio::any_io_executor executor_;
  udp::endpoint server_;
  udp::socket socket_;
  uint64_t generation_ = 0;  // of the socket: a handler of an older one does nothing
  bool closed_ = false;
  std::unordered_map<uint16_t, Question*> out_;
  std::deque<Question*> waiting_;
  std::deque<Place> places_;  // in the order taken, so also of their end
  asio::steady_timer pace_;   // lets the next in line out when a place ends
  bool pacing_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t idState_;
};

class Resolver::Lookup {
 public:
  enum class Kind { Addresses, Srv };
  Lookup(Resolver& resolver, Clock::time_point deadline);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  bool done() const { return done_; }
  bool asking() const {
    return std::any_of(questions_.begin(), questions_.end(), [](const auto& q) { return q->busy(); });
  }
  Lookup* next() const { return next_; }

  // Runs the lookup of name to its end.
  asio::awaitable<void> run(Kind kind, std::string name);

  // The Resolver is going away.
  void abandon() noexcept;

  // From a Link or a TCP exchange: the reply to question (not Foreign, not
  // NotAnAnswer), or the server failed it.
  void onReply(Question& question, dns::Reply reply) noexcept;
  void serverFailed(Question& question) noexcept;
  // A question of this lookup went out after waiting: its tries changed.
  void poke() noexcept;

  Result<std::vector<asio::ip::address>> takeAddresses();
  Result<std::optional<SrvTarget>> takeSrv();

 private:
  enum class NameEnd { Decided, NoName, NoData };
  asio::awaitable<NameEnd> askName(Kind kind, const std::string& name);
  // Whether the questions of one name decide the lookup (then it is done),
  // or tell that the name has nothing.
  std::optional<NameEnd> decide(Kind kind, Clock::time_point now);
  void retryDue(Clock::time_point now) noexcept;
  void moveTo(Question& question, std::size_t server) noexcept;
  void settle(Question& question, Question::Outcome outcome, std::optional<Error> error = std::nullopt) noexcept;
  void startTcp(Question& question) noexcept;
  // Waits until then, a poke, or cancellation (which fails the lookup).
  asio::awaitable<void> pause(Clock::time_point until);

  void fail(Error error) noexcept;
  void finish() noexcept;
  void unlink() noexcept;

  Resolver* resolver_;
  Clock::time_point deadline_;
  Clock::time_point queryEnd_{};
  std::optional<Clock::time_point> graceEnd_;
  asio::steady_timer wake_;
  bool done_ = false;
  std::optional<Error> error_;
  std::vector<asio::ip::address> addresses_;
  std::optional<SrvTarget> srv_;
  std::vector<std::unique_ptr<Question>> questions_;
  Lookup* previous_ = nullptr;
  Lookup* next_ = nullptr;
};

// --- Question ----------------------------------------------------------------

Resolver::Question::~Question() { detach(); }

void Resolver::Question::detach() noexcept {
  if (link) {
    const auto held = std::move(link);
    held->leave(*this);
  }
  if (tcp) {
    tcp->question = nullptr;
    boost::system::error_code ignored;
    tcp->socket.close(ignored);
    tcp.reset();
  }
}

// --- TcpTalk -----------------------------------------------------------------

Resolver::TcpTalk::TcpTalk(std::shared_ptr<Link> server, Question& asked)
    : link(std::move(server)), socket(link->executor()), question(&asked) {}

Resolver::TcpTalk::~TcpTalk() {
  if (counted) --link->tcpSockets;
}

// --- Link --------------------------------------------------------------------

std::optional<Error> Resolver::Link::open() {
  boost::system::error_code error;
  socket_.open(server_.protocol(), error);
  if (error) {
    if (isShortage(error.value())) return Error::Local(systemReason(error.value()));
    return Error(std::string(kTemporary));
  }
  // The one socket to a server takes the answers of every lookup in flight.
  makeReceiveRoom(socket_.native_handle());
  socket_.non_blocking(true, error);
  if (!error) socket_.connect(server_, error);
  if (error) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return Error(std::string(kTemporary));
  }
  ++generation_;
  receive();
  return std::nullopt;
}

std::optional<Error> Resolver::Link::enter(Question& question) {
  if (closed_) return Error(std::string(kClosed));
  if (!socket_.is_open()) {
    if (auto failed = open()) return failed;
  }
  question.link = shared_from_this();
  if (waiting_.empty() && hasRoom(Clock::now())) {
    place(question);
  } else {
    waiting_.push_back(&question);
    question.state = Question::State::Waiting;
    armPace();
  }
  return std::nullopt;
}

void Resolver::Link::place(Question& question) {
  do {
    question.id = static_cast<uint16_t>(splitMix(idState_));
  } while (out_.count(question.id) != 0);
  out_.emplace(question.id, &question);
  question.state = Question::State::Out;
  question.encode();
  send(question);
}

void Resolver::Link::resend(Question& question) noexcept {
  if (question.link.get() != this || question.state != Question::State::Out) return;
  send(question);
}

void Resolver::Link::send(Question& question) noexcept {
  const auto now = Clock::now();
  try {
    take(question, now);
  } catch (const std::bad_alloc&) {
    // Sent without holding a place: pacing is a courtesy to the server.
  }
  question.noteSent(now);
  boost::system::error_code error;
  socket_.send(asio::buffer(question.query), 0, error);
  // A refusal of an earlier datagram is reported by this send, which then
  // sent nothing: send once more, and a new refusal reaches the receive.
  if (error == asio::error::connection_refused) socket_.send(asio::buffer(question.query), 0, error);
  // Otherwise a datagram that did not go out (a full send buffer) is lost
  // like any other, and the next try sends it again.
}

void Resolver::Link::leave(Question& question) noexcept {
  release(question);
  if (question.state == Question::State::Out) {
    const auto found = out_.find(question.id);
    if (found != out_.end() && found->second == &question) out_.erase(found);
  } else if (question.state == Question::State::Waiting) {
    const auto found = std::find(waiting_.begin(), waiting_.end(), &question);
    if (found != waiting_.end()) waiting_.erase(found);
  }
  if (question.link.get() == this) question.link.reset();
  question.state = Question::State::Unasked;
  admit();
  closeIfIdle();
}

bool Resolver::Link::hasRoom(Clock::time_point now) noexcept {
  while (!places_.empty() && places_.front().until <= now) {
    places_.front().question->placed = false;
    places_.pop_front();
  }
  // Half the ids free at least, so a fresh one is found in a few draws.
  return places_.size() < kMostOutstanding && out_.size() < kMostIdsInUse;
}

void Resolver::Link::take(Question& question, Clock::time_point now) {
  release(question);
  places_.push_back({&question, now + kPaceWindow});
  question.placed = true;
}

void Resolver::Link::release(Question& question) noexcept {
  if (!question.placed) return;
  const auto found =
      std::find_if(places_.begin(), places_.end(), [&](const Place& place) { return place.question == &question; });
  if (found != places_.end()) places_.erase(found);
  question.placed = false;
}

void Resolver::Link::armPace() {
  if (pacing_ || places_.empty() || waiting_.empty()) return;
  pacing_ = true;
  pace_.expires_at(places_.front().until);
  pace_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->pacing_ = false;
    if (error || self->closed_) return;
    self->admit();
  });
}

void Resolver::Link::admit() noexcept {
  const auto now = Clock::now();
  while (!closed_ && socket_.is_open() && !waiting_.empty() && hasRoom(now)) {
    Question& next = *waiting_.front();
    waiting_.pop_front();
    try {
      place(next);
    } catch (const std::bad_alloc&) {
      out_.erase(next.id);
      next.state = Question::State::Unasked;
      next.link.reset();
      next.outcome = Question::Outcome::Failed;
      next.error = outOfMemory();
      next.state = Question::State::Settled;
    }
    next.lookup->poke();
  }
  try {
    armPace();
  } catch (const std::bad_alloc&) {
    // The next answer lets the next in line out instead.
  }
}

void Resolver::Link::closeIfIdle() noexcept {
  if (!out_.empty() || !waiting_.empty() || !socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.close(ignored);
  ++generation_;
}

void Resolver::Link::close() noexcept {
  closed_ = true;
  for (const Place& place : places_) place.question->placed = false;
  places_.clear();
  pace_.cancel();
  for (auto& [id, question] : out_) {
    question->state = Question::State::Unasked;
    question->link.reset();
  }
  for (Question* question : waiting_) {
    question->state = Question::State::Unasked;
    question->link.reset();
  }
  out_.clear();
  waiting_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
  ++generation_;
}

void Resolver::Link::receive() {
  socket_.async_receive(
      asio::buffer(buffer_),
      [self = shared_from_this(), generation = generation_](const boost::system::error_code& error,
                                                            std::size_t length) {
        if (generation != self->generation_ || error == asio::error::operation_aborted) return;
        if (!error) {
          self->onDatagram(length);
          self->drain(generation);
        } else if (error == asio::error::connection_refused) {
          self->onRefused();
        }
        if (generation == self->generation_ && self->socket_.is_open()) self->receive();
      });
}

void Resolver::Link::drain(uint64_t generation) noexcept {
  for (std::size_t read = 0; read < kMostReadAtOnce; ++read) {
    if (generation != generation_ || !socket_.is_open()) return;
    boost::system::error_code error;
    const std::size_t length = socket_.receive(asio::buffer(buffer_), 0, error);
    if (error == asio::error::connection_refused) {
      onRefused();
      continue;
    }
    if (error) return;  // nothing more has come (would_block), or the socket failed
    onDatagram(length);
  }
}

void Resolver::Link::onDatagram(std::size_t length) noexcept {
  if (length < 2) return;
  const uint16_t id = static_cast<uint16_t>(buffer_[0] << 8 | buffer_[1]);
  const auto found = out_.find(id);
  if (found == out_.end()) return;
  Question& question = *found->second;
  try {
    dns::Reply reply = dns::readReply(std::span(buffer_.data(), length), id, question.name, question.type);
    if (reply.kind == dns::Reply::Kind::Foreign || reply.kind == dns::Reply::Kind::NotAnAnswer) return;
    question.lookup->onReply(question, std::move(reply));
  } catch (const std::bad_alloc&) {
    // Unread, as if lost: the next try may fare better.
  }
}

void Resolver::Link::onRefused() noexcept {
  // Nothing listens at the server's port: every question out to it fails
  // there.
  std::vector<Question*> refused;
  try {
    for (const auto& [id, question] : out_) refused.push_back(question);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (Question* question : refused) {
    const auto found = out_.find(question->id);
    if (found != out_.end() && found->second == question) question->lookup->serverFailed(*question);
  }
}

// --- TCP ---------------------------------------------------------------------

asio::awaitable<void> Resolver::talkOverTcp(std::shared_ptr<TcpTalk> talk) {
  const auto failed = [&] {
    if (talk->question != nullptr) talk->question->lookup->serverFailed(*talk->question);
  };
  const udp::endpoint& server = talk->link->server();
  const auto [connected] =
      co_await talk->socket.async_connect(tcp::endpoint(server.address(), server.port()), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (connected) co_return failed();
  Question& asked = *talk->question;
  asked.edns = false;  // TCP carries any size
  asked.encode();
  talk->prefix = {static_cast<uint8_t>(asked.query.size() >> 8), static_cast<uint8_t>(asked.query.size())};
  talk->request = asked.query;
  const std::array<asio::const_buffer, 2> framed = {asio::buffer(talk->prefix), asio::buffer(talk->request)};
  const auto [written, count] =
      co_await asio::async_write(talk->socket, framed, asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (written) co_return failed();
  const auto [headed, two] =
      co_await asio::async_read(talk->socket, asio::buffer(talk->prefix), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (headed) co_return failed();
  talk->reply.resize(static_cast<std::size_t>(talk->prefix[0] << 8 | talk->prefix[1]));
  const auto [read, length] =
      co_await asio::async_read(talk->socket, asio::buffer(talk->reply), asio::as_tuple(asio::use_awaitable));
  if (talk->question == nullptr) co_return;
  if (read) co_return failed();
  Question& question = *talk->question;
  dns::Reply reply = dns::readReply(talk->reply, question.id, question.name, question.type);
  // Over TCP the one reply is the answer or a broken one.
  if (reply.kind == dns::Reply::Kind::Foreign || reply.kind == dns::Reply::Kind::Truncated ||
      reply.kind == dns::Reply::Kind::NotAnAnswer) {
    reply.kind = dns::Reply::Kind::Unreadable;
  }
  question.lookup->onReply(question, std::move(reply));
}

// --- Lookup ------------------------------------------------------------------

Resolver::Lookup::Lookup(Resolver& resolver, Clock::time_point deadline)
    : resolver_(&resolver), deadline_(deadline), wake_(resolver.executor_) {
  next_ = resolver.lookups_;
  if (next_ != nullptr) next_->previous_ = this;
  resolver.lookups_ = this;
}

Resolver::Lookup::~Lookup() {
  // A coroutine destroyed while it waits: its questions are withdrawn.
  questions_.clear();
  unlink();
}

void Resolver::Lookup::unlink() noexcept {
  if (resolver_ == nullptr) return;
  if (previous_ != nullptr) previous_->next_ = next_;
  else resolver_->lookups_ = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
  previous_ = next_ = nullptr;
  resolver_ = nullptr;
}

void Resolver::Lookup::abandon() noexcept {
  fail(Error(std::string(kClosed)));
  unlink();
}

void Resolver::Lookup::fail(Error error) noexcept {
  if (done_) return;
  error_.emplace(std::move(error));
  finish();
}

void Resolver::Lookup::finish() noexcept {
  done_ = true;
  questions_.clear();
  wake_.cancel();
}

void Resolver::Lookup::poke() noexcept { wake_.cancel(); }

asio::awaitable<void> Resolver::Lookup::pause(Clock::time_point until) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    wake_.expires_at(std::min(until, deadline_));
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (done_) co_return;
  }
  if (state.cancelled() != asio::cancellation_type::none) fail(Error(std::string(kCanceled)));
}

asio::awaitable<void> Resolver::Lookup::run(Kind kind, std::string name) {
  const auto now = Clock::now();
  if (now >= deadline_) co_return fail(Error(std::string(kTimeout)));
  // A name holding NUL would be asked as another name.
  if (name.find('\0') != std::string::npos) co_return fail(Error(std::string(kNotFound)));
  queryEnd_ = Budget::ForLookup(now, deadline_).QueryEnd(now);
  const Configuration& configuration = *resolver_->configuration_;
  const std::vector<std::string> names = searchNames(name, configuration.domains, configuration.ndots);
  const std::string order = kind == Kind::Addresses ? configuration.order : "b";
  bool noData = false;
  for (const char step : order) {
    if (done_) co_return;
    if (step == 'f') {
      auto* answer = new FileAnswer;
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_flags = ARES_AI_NOSORT;
      ares_getaddrinfo(resolver_->configuration_->files, name.c_str(), nullptr, &hints, &onFileAnswer, answer);
      if (!answer->done) {
        answer->abandoned = true;
        continue;
      }
      const std::unique_ptr<FileAnswer> owned(answer);
      if (answer->found) {
        addresses_ = std::move(answer->addresses);
        co_return finish();
      }
    } else if (step == 'b') {
      for (const std::string& candidate : names) {
        const NameEnd end = co_await askName(kind, candidate);
        if (done_ || end == NameEnd::Decided) co_return;
        noData = noData || end == NameEnd::NoData;
      }
    }
  }
  if (kind == Kind::Srv) co_return finish();
  fail(Error(std::string(noData ? kNoAddress : kNotFound)));
}

asio::awaitable<Resolver::Lookup::NameEnd> Resolver::Lookup::askName(Kind kind, const std::string& name) {
  auto wire = dns::encodeName(name);
  if (!wire) co_return NameEnd::NoName;
  questions_.clear();
  graceEnd_.reset();
  const auto& links = resolver_->links_;
  if (links.empty()) {
    fail(Error(std::string(kTemporary)));
    co_return NameEnd::Decided;
  }
  const int tries = std::max(Budget::kLookupTries, static_cast<int>(links.size()));
  const std::vector<uint16_t> types =
      kind == Kind::Addresses ? std::vector<uint16_t>{dns::kTypeA, dns::kTypeAaaa} : std::vector<uint16_t>{dns::kTypeSrv};
  for (const uint16_t type : types) {
    questions_.push_back(std::make_unique<Question>(*this, *wire, type, queryEnd_, tries, links.size()));
  }
  for (const auto& question : questions_) {
    if (auto failed = links.front()->enter(*question)) {
      fail(std::move(*failed));
      co_return NameEnd::Decided;
    }
  }
  while (true) {
    if (done_) co_return NameEnd::Decided;
    const auto now = Clock::now();
    if (const auto end = decide(kind, now)) co_return *end;
    if (done_) co_return NameEnd::Decided;
    if (now >= queryEnd_) {
      // Past the deadline a lookup timed out; a query limit that ends before
      // it means the servers had their chance.
      fail(Error(std::string(queryEnd_ >= deadline_ ? kTimeout : kTemporary)));
      co_return NameEnd::Decided;
    }
    retryDue(now);
    Clock::time_point until = queryEnd_;
    if (graceEnd_) until = std::min(until, *graceEnd_);
    for (const auto& question : questions_) {
      if (question->state == Question::State::Out) until = std::min(until, question->nextTry);
    }
    co_await pause(until);
  }
}

std::optional<Resolver::Lookup::NameEnd> Resolver::Lookup::decide(Kind kind, Clock::time_point now) {
  bool allSettled = true;
  bool anyRecords = false;
  bool allNoName = true;
  std::optional<Error> failure;
  for (const auto& question : questions_) {
    if (question->state != Question::State::Settled) {
      allSettled = false;
      allNoName = false;
      continue;
    }
    anyRecords = anyRecords || !question->addresses.empty() || !question->services.empty();
    allNoName = allNoName && question->outcome == Question::Outcome::NoName;
    if (question->outcome == Question::Outcome::Failed && !failure) failure = question->error;
  }
  if (anyRecords && !allSettled) {
    if (!graceEnd_) graceEnd_ = Budget::GraceEnd(now, queryEnd_);
    if (now < *graceEnd_) return std::nullopt;
  }
  if (!anyRecords && !allSettled) return std::nullopt;
  if (anyRecords) {
    try {
      if (kind == Kind::Addresses) {
        // IPv4 first (the A question is the first), each in the order
        // received, without repeats.
        for (const auto& question : questions_) {
          for (const auto& address : question->addresses) {
            if (std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end()) {
              addresses_.push_back(address);
            }
          }
        }
      } else {
        srv_ = chooseSrv(questions_.front()->services, resolver_->nextDraw());
      }
    } catch (const std::bad_alloc&) {
      fail(outOfMemory());
      return NameEnd::Decided;
    }
    finish();
    return NameEnd::Decided;
  }
  if (failure) {
    fail(std::move(*failure));
    return NameEnd::Decided;
  }
  return allNoName ? NameEnd::NoName : NameEnd::NoData;
}

void Resolver::Lookup::retryDue(Clock::time_point now) noexcept {
  const std::size_t servers = resolver_->links_.size();
  for (const auto& question : questions_) {
    if (question->state != Question::State::Out || question->nextTry > now) continue;
    // The next server in turn that has not failed the question.
    std::size_t next = question->server;
    for (std::size_t step = 1; step <= servers; ++step) {
      const std::size_t candidate = (question->server + step) % servers;
      if (!question->failed[candidate]) {
        next = candidate;
        break;
      }
    }
    if (next == question->server) {
      question->link->resend(*question);
    } else {
      moveTo(*question, next);
    }
  }
}

void Resolver::Lookup::moveTo(Question& question, std::size_t server) noexcept {
  question.detach();
  question.server = server;
  std::optional<Error> failed;
  try {
    failed = resolver_->links_[server]->enter(question);
  } catch (const std::bad_alloc&) {
    failed = outOfMemory();
  }
  if (failed) settle(question, Question::Outcome::Failed, std::move(failed));
  poke();
}

void Resolver::Lookup::settle(Question& question, Question::Outcome outcome, std::optional<Error> error) noexcept {
  question.detach();
  question.state = Question::State::Settled;
  question.outcome = outcome;
  question.error = std::move(error);
  poke();
}

void Resolver::Lookup::serverFailed(Question& question) noexcept {
  if (done_ || resolver_ == nullptr) return;
  question.failed[question.server] = true;
  const std::size_t servers = question.failed.size();
  for (std::size_t step = 1; step <= servers; ++step) {
    const std::size_t candidate = (question.server + step) % servers;
    if (!question.failed[candidate]) return moveTo(question, candidate);
  }
  settle(question, Question::Outcome::Failed, Error(std::string(kTemporary)));
}

void Resolver::Lookup::startTcp(Question& question) noexcept {
  const std::shared_ptr<Link> link = question.link;
  question.detach();
  try {
    auto talk = std::make_shared<TcpTalk>(link, question);
    boost::system::error_code error;
    talk->socket.open(link->server().address().is_v4() ? tcp::v4() : tcp::v6(), error);
    if (error) {
      if (isShortage(error.value())) {
        return settle(question, Question::Outcome::Failed, Error::Local(systemReason(error.value())));
      }
      return serverFailed(question);
    }
    talk->counted = true;
    ++link->tcpSockets;
    question.tcp = talk;
    question.state = Question::State::OverTcp;
    asio::co_spawn(link->executor(), talkOverTcp(std::move(talk)), [](const std::exception_ptr&) {});
  } catch (const std::bad_alloc&) {
    settle(question, Question::Outcome::Failed, outOfMemory());
  }
}

void Resolver::Lookup::onReply(Question& question, dns::Reply reply) noexcept {
  if (done_ || resolver_ == nullptr) return;
  using ReplyKind = dns::Reply::Kind;
  switch (reply.kind) {
    case ReplyKind::Foreign:
    case ReplyKind::NotAnAnswer:
      return;
    case ReplyKind::Truncated:
      return startTcp(question);
    case ReplyKind::Failure:
      if (reply.rcode == kRcodeFormat && question.edns && question.link) {
        // A server that does not know EDNS0 is asked without it.
        question.edns = false;
        question.encode();
        return question.link->resend(question);
      }
      return serverFailed(question);
    case ReplyKind::Unreadable:
      return serverFailed(question);
    case ReplyKind::NoName:
      return settle(question, Question::Outcome::NoName);
    case ReplyKind::Answer:
      question.addresses = std::move(reply.addresses);
      question.services = std::move(reply.services);
      return settle(question, Question::Outcome::Answer);
  }
}

Result<std::vector<asio::ip::address>> Resolver::Lookup::takeAddresses() {
  if (error_) return std::move(*error_);
  return std::move(addresses_);
}

Result<std::optional<SrvTarget>> Resolver::Lookup::takeSrv() {
  if (error_) return std::move(*error_);
  return std::move(srv_);
}

// --- Resolver ----------------------------------------------------------------

Resolver::Resolver(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      drawState_(static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<std::uintptr_t>(this)) {}

Result<std::unique_ptr<Resolver>> Resolver::Create(asio::any_io_executor executor, const NameServer& server) {
  try {
    if (!server.ok()) return server.error();
    // Thread-safe once per process; c-ares keeps no other global state on
    // this platform.
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS) return startError(library);

    std::unique_ptr<Resolver> resolver(new Resolver(std::move(executor)));
    resolver->configuration_ = std::make_unique<Configuration>();
    Configuration& configuration = *resolver->configuration_;
    if (!server.empty()) {
      // The given server answers every question that goes to DNS; names of
      // the hosts file stay this machine's own, as for any lookup. No search
      // list: the names are the ones given.
      configuration.servers.push_back(endpointOf(server.address()));
    } else {
      ares_channel system = nullptr;
      if (const int status = ares_init(&system); status != ARES_SUCCESS) return startError(status);
      const std::unique_ptr<ares_channeldata, void (*)(ares_channel)> ownedSystem(system, &ares_destroy);
      ares_options options{};
      int mask = 0;
      if (const int status = ares_save_options(system, &options, &mask); status != ARES_SUCCESS) {
        return startError(status);
      }
      configuration.ndots = options.ndots;
      for (int i = 0; i < options.ndomains; ++i) configuration.domains.emplace_back(options.domains[i]);
      if (options.lookups != nullptr) configuration.order = options.lookups;
      ares_destroy_options(&options);
      ares_addr_port_node* nodes = nullptr;
      if (const int status = ares_get_servers_ports(system, &nodes); status != ARES_SUCCESS) {
        return startError(status);
      }
      const std::unique_ptr<ares_addr_port_node, DataFree> ownedNodes(nodes);
      for (const ares_addr_port_node* node = nodes; node != nullptr; node = node->next) {
        configuration.servers.push_back(endpointOf(*node));
      }
    }
    ares_options files{};
    char filesOnly[] = "f";
    files.lookups = filesOnly;
    if (const int status = ares_init_options(&configuration.files, &files, ARES_OPT_LOOKUPS); status != ARES_SUCCESS) {
      configuration.files = nullptr;
      return startError(status);
    }
    for (const udp::endpoint& place : configuration.servers) {
      resolver->links_.push_back(std::make_shared<Link>(resolver->executor_, place));
    }
    return resolver;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

Resolver::~Resolver() {
  while (lookups_ != nullptr) lookups_->abandon();
  for (const auto& link : links_) link->close();
  links_.clear();
}

uint64_t Resolver::nextDraw() { return splitMix(drawState_); }

Resolver::Holdings Resolver::holdings() const {
  Holdings holdings;
  for (const Lookup* lookup = lookups_; lookup != nullptr; lookup = lookup->next()) {
    if (!lookup->done()) ++holdings.lookups;
    if (lookup->asking()) ++holdings.queries;
  }
  holdings.channels = 1;
  for (const auto& link : links_) holdings.sockets += link->sockets();
  return holdings;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::Addresses(std::string host,
                                                                           Clock::time_point deadline) {
  try {
    if (auto literal = literalAddress(host)) co_return std::vector<asio::ip::address>{*literal};
  } catch (const std::bad_alloc&) {
    co_return outOfMemory();
  }
  co_return co_await NameAddresses(std::move(host), deadline);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::NameAddresses(std::string name,
                                                                               Clock::time_point deadline) {
  try {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(std::string(kCanceled));
    Lookup lookup(*this, deadline);
    co_await lookup.run(Lookup::Kind::Addresses, std::move(name));
    co_return lookup.takeAddresses();
  } catch (const std::bad_alloc&) {
    co_return outOfMemory();
  }
}

asio::awaitable<Result<std::optional<SrvTarget>>> Resolver::Srv(std::string name, Clock::time_point deadline) {
  try {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(std::string(kCanceled));
    Lookup lookup(*this, deadline);
    co_await lookup.run(Lookup::Kind::Srv, std::move(name));
    co_return lookup.takeSrv();
  } catch (const std::bad_alloc&) {
    co_return outOfMemory();
  }
}

}  // namespace statprobe::internal
