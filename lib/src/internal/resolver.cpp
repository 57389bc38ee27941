// SPDX-License-Identifier: MIT
// How: the Resolver keeps one Link per DNS server (dns_channel.h), which
// carries its questions out and their replies back.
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
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <new>
#include <utility>

#include "internal/budget.h"
#include "internal/dns_message.h"
#include "internal/text.h"

namespace statprobe::internal {
namespace asio = boost::asio;
namespace {

using Clock = Resolver::Clock;

// kNotFound ends an address lookup in which no name tried was found to exist; kNoAddress ends one
// in which at least one name exists but has no address.
constexpr std::string_view kNotFound = "name or service not known";
constexpr std::string_view kNoAddress = "no address associated with hostname";
constexpr std::string_view kTemporary = dns::kTemporaryFailure;
constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kCanceled = "operation canceled";
constexpr std::string_view kClosed = dns::kResolverClosed;

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kRcodeFormat = 1;  // FORMERR: perhaps a server that knows no EDNS0

using dns::isShortage;
using dns::outOfMemory;
using dns::Question;

// Running out of memory keeps its own error instead of being worded as a failure to start.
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
    // The number arrives in network order and asio's constructor wants host order.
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

// Copies each socket address out instead of casting the pointer, after checking that the node is
// long enough for its family. Other families give nothing.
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
    // The scope is kept, since a link-local address cannot be reached without its interface.
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// IPv4 first, then IPv6, each in the order received, without repeats.
std::vector<asio::ip::address> addressesOf(const ares_addrinfo* list) {
  std::vector<asio::ip::address> addresses;
  // Two passes over the same list put all IPv4 addresses first without a sort that could disturb
  // the order received. A null list gives no addresses.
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


}  // namespace

// ---------------------------------------------------------------------------

namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The names to ask for name, in order: a name ending in a dot as it is;
// otherwise as it is first when it has at least ndots dots, then with each
// domain of the search list, then as it is when not yet asked.
std::vector<std::string> searchNames(const std::string& name, const std::vector<std::string>& domains, int ndots) {
  // A final dot marks the name as complete, so the search list is left out.
  if (!name.empty() && name.back() == '.') return {name};
  const bool asIsFirst = std::count(name.begin(), name.end(), '.') >= ndots;
  std::vector<std::string> names;
  if (asIsFirst) names.push_back(name);
  for (const std::string& domain : domains) {
    // An empty domain would only add the name again with a dot behind it.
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
  // A port of 0 means none was configured, so the standard DNS port is used.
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

// c-ares calls this through C, so no exception may leave it. The list is owned from the first line
// on, so it is freed on every path.
void onFileAnswer(void* data, int status, int, ares_addrinfo* list) noexcept {
  const std::unique_ptr<ares_addrinfo, AddrinfoFree> owned(list);
  auto* answer = static_cast<FileAnswer*>(data);
  if (answer->abandoned) {
    delete answer;
    return;
  }
  answer->done = true;
  // Any other status leaves found false, so the lookup goes on to its next step.
  if (status != ARES_SUCCESS) return;
  try {
    answer->addresses = addressesOf(list);
    // A name the file lists without a usable address counts as not found there.
    answer->found = !answer->addresses.empty();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

// Filled in once by Create and only read by lookups afterwards. Copying is deleted because the
// destructor owns the c-ares channel.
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

// One lookup, living in the frame of the coroutine that awaits it and linked into the Resolver's
// list meanwhile. Links and TCP exchanges report through the Asker methods, which only change the
// question's state and poke; the coroutine then decides. Once done_ is set the outcome is fixed,
// and takeAddresses or takeSrv hands it over.
class Resolver::Lookup final : public dns::Asker {
 public:
  enum class Kind { Addresses, Srv };
  Lookup(Resolver& resolver, Clock::time_point deadline);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  bool done() const { return done_; }
  // A finished lookup never counts as asking, because finish() drops its questions.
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
  void onReply(Question& question, dns::Reply reply) noexcept override;
  void serverFailed(Question& question) noexcept override;
  // A question of this lookup went out after waiting: its tries changed.
  void poke() noexcept override;

  Result<std::vector<asio::ip::address>> takeAddresses();
  Result<std::optional<SrvTarget>> takeSrv();

 private:
  // Decided means done_ is set and the lookup is over. NoName and NoData let run go on with the
  // next name, and differ only in the error given when every name has been tried.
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

  // Null once unlinked, after which the lookup must not touch the Resolver, which may be gone.
  Resolver* resolver_;
  Clock::time_point deadline_;
  // Set once per lookup and shared by all names of the search list, so later names get only the
  // time the earlier ones left.
  Clock::time_point queryEnd_{};
  // Set when the first records arrive while another question of the same name is still open; empty
  // until then.
  std::optional<Clock::time_point> graceEnd_;
  asio::steady_timer wake_;
  bool done_ = false;
  std::optional<Error> error_;
  std::vector<asio::ip::address> addresses_;
  std::optional<SrvTarget> srv_;
  // Held by pointer because a Link is handed a reference to the Question itself, so its address
  // must not change as the vector grows.
  std::vector<std::unique_ptr<Question>> questions_;
  Lookup* previous_ = nullptr;
  Lookup* next_ = nullptr;
};

// --- Lookup ------------------------------------------------------------------

Resolver::Lookup::Lookup(Resolver& resolver, Clock::time_point deadline)
    : resolver_(&resolver), deadline_(deadline), wake_(resolver.executor_) {
  // Enters at the head of the Resolver's list, which lets the Resolver find and abandon it.
  next_ = resolver.lookups_;
  if (next_ != nullptr) next_->previous_ = this;
  resolver.lookups_ = this;
}

Resolver::Lookup::~Lookup() {
  // A coroutine destroyed while it waits: its questions are withdrawn.
  questions_.clear();
  // Does nothing if abandon() has already taken the lookup out of the list.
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

// Ends the lookup with an error first and then forgets the Resolver. The waiting coroutine is
// woken by the cancelled timer, finds done_ set and returns without using resolver_.
void Resolver::Lookup::abandon() noexcept {
  fail(Error(std::string(kClosed)));
  unlink();
}

void Resolver::Lookup::fail(Error error) noexcept {
  // The first outcome stands, so a later cancellation or closing cannot replace a result already
  // reached.
  if (done_) return;
  error_.emplace(std::move(error));
  finish();
}

void Resolver::Lookup::finish() noexcept {
  done_ = true;
  // Destroys the questions, so a caller must have copied what it still needs from them.
  questions_.clear();
  wake_.cancel();
}

// Ends the current wait early. It carries no message: the coroutine looks at the state of its
// questions itself.
void Resolver::Lookup::poke() noexcept { wake_.cancel(); }

asio::awaitable<void> Resolver::Lookup::pause(Clock::time_point until) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    // The lookup's own deadline caps every wait, whatever the caller asked for.
    wake_.expires_at(std::min(until, deadline_));
    // A poke cancels the timer, so an aborted wait is ordinary here; as_tuple hands the error code
    // back as a value instead of throwing it.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (done_) co_return;
  }
  // Tells a cancellation of the coroutine from a mere poke, since both end the wait the same way.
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
  // The hosts file holds no service records, so a service lookup goes straight to DNS.
  const std::string order = kind == Kind::Addresses ? configuration.order : "b";
  bool noData = false;
  for (const char step : order) {
    if (done_) co_return;
    if (step == 'f') {
      // On the heap rather than in the frame, because c-ares would still write to it if it called
      // back later.
      auto* answer = new FileAnswer;
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_flags = ARES_AI_NOSORT;
      ares_getaddrinfo(resolver_->configuration_->files, name.c_str(), nullptr, &hints, &onFileAnswer, answer);
      // The callback is expected to have run inside the call above. If it has not, ownership
      // passes to it and the lookup goes on without the file's answer.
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
      // The first name with records decides. If "db.lan" exists without addresses and "db" does
      // not exist at all, noData stays set and the lookup ends with kNoAddress.
      for (const std::string& candidate : names) {
        const NameEnd end = co_await askName(kind, candidate);
        if (done_ || end == NameEnd::Decided) co_return;
        noData = noData || end == NameEnd::NoData;
      }
    }
  }
  // A service without records is no error: srv_ stays empty and takeSrv returns an empty optional.
  if (kind == Kind::Srv) co_return finish();
  fail(Error(std::string(noData ? kNoAddress : kNotFound)));
}

asio::awaitable<Resolver::Lookup::NameEnd> Resolver::Lookup::askName(Kind kind, const std::string& name) {
  // A name that cannot be encoded, perhaps only because a search domain made it too long, counts
  // as missing, so the remaining names still get their turn.
  auto wire = dns::encodeName(name);
  if (!wire) co_return NameEnd::NoName;
  // Questions of the previous name leave their Links here, so a late reply to one of them cannot
  // be counted for this name.
  questions_.clear();
  graceEnd_.reset();
  const auto& links = resolver_->links_;
  if (links.empty()) {
    fail(Error(std::string(kTemporary)));
    co_return NameEnd::Decided;
  }
  // At least one try for each server, so a long server list can be gone through to its end.
  const int tries = std::max(Budget::kLookupTries, static_cast<int>(links.size()));
  const std::vector<uint16_t> types =
      kind == Kind::Addresses ? std::vector<uint16_t>{dns::kTypeA, dns::kTypeAaaa} : std::vector<uint16_t>{dns::kTypeSrv};
  // A comes before AAAA, and decide relies on that order to list IPv4 addresses first.
  for (const uint16_t type : types) {
    questions_.push_back(std::make_unique<Question>(*this, *wire, type, queryEnd_, tries, links.size()));
  }
  for (const auto& question : questions_) {
    // Every question starts at the first server. A failure to enter here ends the whole lookup,
    // whereas one in moveTo settles only its own question.
    if (auto failed = links.front()->enter(*question)) {
      fail(std::move(*failed));
      co_return NameEnd::Decided;
    }
  }
  while (true) {
    if (done_) co_return NameEnd::Decided;
    const auto now = Clock::now();
    // Looked at before the clock, so replies that settled every question still count when the time
    // has just run out.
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
    // Only a question in state Out has a retry to wake for; one that went over TCP, for example,
    // is left to its exchange.
    for (const auto& question : questions_) {
      if (question->state == Question::State::Out) until = std::min(until, question->nextTry);
    }
    co_await pause(until);
  }
}

// Works on the questions' states alone and may run at every wake. Records win over failures, a
// failure wins over "nothing there", and without records nothing is decided until every question
// has settled.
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
    // A copy of the first failure, since fail() destroys the questions while the error is still
    // needed.
    if (question->outcome == Question::Outcome::Failed && !failure) failure = question->error;
  }
  // If the A question has addresses and AAAA is still open, the lookup waits until the grace time
  // ends and then answers with IPv4 alone.
  if (anyRecords && !allSettled) {
    // Fixed at the first sight of records; setting it again at each wake would push the end
    // further away.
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
        // A service lookup has one question, so the front one holds all its records.
        srv_ = chooseSrv(questions_.front()->services, resolver_->nextDraw());
      }
    } catch (const std::bad_alloc&) {
      fail(outOfMemory());
      return NameEnd::Decided;
    }
    finish();
    return NameEnd::Decided;
  }
  // Reached only without records: one server failure makes the result unknown, even if the other
  // question was told that there is no such name.
  if (failure) {
    fail(std::move(*failure));
    return NameEnd::Decided;
  }
  // A question answered without records shows that the name exists, so a single one is enough to
  // make this NoData.
  return allNoName ? NameEnd::NoName : NameEnd::NoData;
}

void Resolver::Lookup::retryDue(Clock::time_point now) noexcept {
  const std::size_t servers = resolver_->links_.size();
  for (const auto& question : questions_) {
    if (question->state != Question::State::Out || question->nextTry > now) continue;
    // The next server in turn that has not failed the question.
    std::size_t next = question->server;
    // Begins after the current server and wraps around. With three servers, the question at 1 and
    // server 2 failed, the candidates are 2, then 0, and 0 is taken. The last step comes back to
    // the current server.
    for (std::size_t step = 1; step <= servers; ++step) {
      const std::size_t candidate = (question->server + step) % servers;
      if (!question->failed[candidate]) {
        next = candidate;
        break;
      }
    }
    // No other server is left, so the same one is asked again.
    if (next == question->server) {
      question->link->resend(*question);
    } else {
      moveTo(*question, next);
    }
  }
}

void Resolver::Lookup::moveTo(Question& question, std::size_t server) noexcept {
  // The question must leave its old Link before it enters the next one.
  question.detach();
  question.server = server;
  std::optional<Error> failed;
  try {
    failed = resolver_->links_[server]->enter(question);
  } catch (const std::bad_alloc&) {
    failed = outOfMemory();
  }
  if (failed) settle(question, Question::Outcome::Failed, std::move(failed));
  // When a failed server led here, the coroutine is waiting by the old retry time and has to work
  // out a new one.
  poke();
}

// Records how one question ended and wakes the lookup; whether that ends the lookup is left to
// decide.
void Resolver::Lookup::settle(Question& question, Question::Outcome outcome, std::optional<Error> error) noexcept {
  question.detach();
  question.state = Question::State::Settled;
  question.outcome = outcome;
  question.error = std::move(error);
  poke();
}

void Resolver::Lookup::serverFailed(Question& question) noexcept {
  if (done_ || resolver_ == nullptr) return;
  // The mark stays for the life of the question, so neither this search nor retryDue picks the
  // server again while another is left.
  question.failed[question.server] = true;
  const std::size_t servers = question.failed.size();
  // Moves on at once instead of waiting for the retry time. Only when every server has failed the
  // question does it settle as a temporary failure.
  for (std::size_t step = 1; step <= servers; ++step) {
    const std::size_t candidate = (question.server + step) % servers;
    if (!question.failed[candidate]) return moveTo(question, candidate);
  }
  settle(question, Question::Outcome::Failed, Error(std::string(kTemporary)));
}

void Resolver::Lookup::startTcp(Question& question) noexcept {
  // Copied before detach(), because the exchange still needs the Link after the question has left
  // it.
  const std::shared_ptr<dns::Link> link = question.link;
  question.detach();
  try {
    auto talk = std::make_shared<dns::TcpTalk>(link, question);
    boost::system::error_code error;
    // The socket must be of the server's own family, or connecting to it would fail.
    talk->socket.open(link->server().address().is_v4() ? tcp::v4() : tcp::v6(), error);
    if (error) {
      // A shortage on this machine would meet the next server just the same, so the question ends
      // with a local error. Any other failure to open counts against this server alone.
      if (isShortage(error.value())) {
        return settle(question, Question::Outcome::Failed, Error::Local(systemReason(error.value())));
      }
      return serverFailed(question);
    }
    // Set together with the Link's count and only after the socket has opened, so a failed open is
    // never counted.
    talk->counted = true;
    ++link->tcpSockets;
    question.tcp = talk;
    // Takes the question out of retryDue's reach, which resends only what is in state Out.
    question.state = Question::State::OverTcp;
    // The coroutine owns the exchange from here on. Its handler ignores exceptions because results
    // come back through onReply and serverFailed.
    asio::co_spawn(link->executor(), dns::askOverTcp(std::move(talk)), [](const std::exception_ptr&) {});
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
      // A truncated reply is not used in part; the same server is asked again over TCP for the
      // whole of it.
      return startTcp(question);
    case ReplyKind::Failure:
      // Clearing edns makes this happen at most once per question: a second format error counts as
      // a failure of the server.
      if (reply.rcode == kRcodeFormat && question.edns && question.link) {
        // A server that does not know EDNS0 is asked without it.
        question.edns = false;
        // The message must be built anew, as the old bytes still carry the EDNS0 record.
        question.encode();
        return question.link->resend(question);
      }
      return serverFailed(question);
    case ReplyKind::Unreadable:
      return serverFailed(question);
    case ReplyKind::NoName:
      return settle(question, Question::Outcome::NoName);
    case ReplyKind::Answer:
      // Both lists are moved, though a question asks for one type. If they are empty, the outcome
      // is still Answer, which decide reads as NoData.
      question.addresses = std::move(reply.addresses);
      question.services = std::move(reply.services);
      return settle(question, Question::Outcome::Answer);
  }
}

// Moves the result out, so it may be called once, after run has returned.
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
      // The channel serves only to read the system's settings and is destroyed at the end of this
      // branch, on the error paths too.
      const std::unique_ptr<ares_channeldata, void (*)(ares_channel)> ownedSystem(system, &ares_destroy);
      ares_options options{};
      int mask = 0;
      if (const int status = ares_save_options(system, &options, &mask); status != ARES_SUCCESS) {
        return startError(status);
      }
      configuration.ndots = options.ndots;
      // Copied into strings of our own, as ares_destroy_options frees the originals below.
      for (int i = 0; i < options.ndomains; ++i) configuration.domains.emplace_back(options.domains[i]);
      // Without a configured order the default stays: hosts file first, then DNS.
      if (options.lookups != nullptr) configuration.order = options.lookups;
      ares_destroy_options(&options);
      ares_addr_port_node* nodes = nullptr;
      // Asked for separately because the saved options list only IPv4 servers, without their
      // ports.
      if (const int status = ares_get_servers_ports(system, &nodes); status != ARES_SUCCESS) {
        return startError(status);
      }
      const std::unique_ptr<ares_addr_port_node, DataFree> ownedNodes(nodes);
      for (const ares_addr_port_node* node = nodes; node != nullptr; node = node->next) {
        configuration.servers.push_back(endpointOf(*node));
      }
    }
    ares_options files{};
    // A writable array, since the options field is a plain char pointer that a string literal
    // cannot initialise.
    char filesOnly[] = "f";
    files.lookups = filesOnly;
    if (const int status = ares_init_options(&configuration.files, &files, ARES_OPT_LOOKUPS); status != ARES_SUCCESS) {
      // Keeps the destructor of Configuration from destroying a channel that was never set up.
      configuration.files = nullptr;
      return startError(status);
    }
    // The place of a Link in links_ is the server's index, the same one a Question keeps in server
    // and uses for failed.
    for (const udp::endpoint& place : configuration.servers) {
      resolver->links_.push_back(std::make_shared<dns::Link>(resolver->executor_, place));
    }
    return resolver;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

Resolver::~Resolver() {
  while (lookups_ != nullptr) lookups_->abandon();
  // Every lookup has been abandoned by now, so no question is left in a Link when it closes. The
  // Links are shared with TCP exchanges and may live on after links_ lets go of them, hence the
  // explicit close.
  for (const auto& link : links_) link->close();
  links_.clear();
}

uint64_t Resolver::nextDraw() { return dns::splitMix(drawState_); }

Resolver::Holdings Resolver::holdings() const {
  Holdings holdings;
  for (const Lookup* lookup = lookups_; lookup != nullptr; lookup = lookup->next()) {
    // A finished lookup stays in the list until its coroutine has resumed and destroyed it, so it
    // has to be left out here.
    if (!lookup->done()) ++holdings.lookups;
    if (lookup->asking()) ++holdings.queries;
  }
  holdings.channels = 1;
  for (const auto& link : links_) holdings.sockets += link->sockets();
  return holdings;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::Addresses(std::string host,
                                                                           Clock::time_point deadline) {
  return lookUpAddresses(std::move(host), deadline, true);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::NameAddresses(std::string name,
                                                                               Clock::time_point deadline) {
  // Passes false so that text which looks like an address is still looked up as a name.
  return lookUpAddresses(std::move(name), deadline, false);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolver::lookUpAddresses(std::string host,
                                                                                 Clock::time_point deadline,
                                                                                 bool mayBeLiteral) {
  try {
    if (mayBeLiteral) {
      // A literal needs neither a lookup nor a server, so it is answered even past the deadline.
      if (auto literal = literalAddress(host)) co_return std::vector<asio::ip::address>{*literal};
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    // By default asio throws from the next co_await of a cancelled coroutine, so an earlier
    // cancellation is turned into an error before run is awaited.
    if (state.cancelled() != asio::cancellation_type::none) co_return Error(std::string(kCanceled));
    // Lives in this frame: if the coroutine is destroyed while waiting, its destructor withdraws
    // the questions and leaves the Resolver's list.
    Lookup lookup(*this, deadline);
    co_await lookup.run(Lookup::Kind::Addresses, std::move(host));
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
