// SPDX-License-Identifier: MIT
// Detections of one server never harm each other. Those in flight at once
// share one exchange per server and request (the registry, the engine,
// DetectMany), and an untagged exchange with a server that had one moments
// ago goes out at once on a socket the late replies of the earlier one
// cannot reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>

#include "internal/budget.h"
#include "internal/exchange_registry.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "query.h"
#include "registry.h"
#include "support/dns_server.h"
#include "support/query_server.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using internal::Clock;
using internal::ExchangeKey;
using internal::ExchangeRegistry;
using Awaited = ExchangeRegistry::Awaited;

std::string outcomeText(const Result<Detection>& result) {
  return result.ok() ? result.value().protocol + ": " + result.value().response.Name : "error: " + result.error().text();
}

// --- the registry ------------------------------------------------------------------

ExchangeKey keyOf(uint16_t port) {
  return ExchangeKey(internal::Endpoint::Of(ParseHost("127.0.0.1").value(), port),
                     internal::registered<internal::MinecraftUDP>(), {});
}

// What an answered exchange publishes besides its response.
internal::SharedEnd answered() {
  internal::SharedEnd end;
  end.latency = 7ms;
  return end;
}

Response responseNamed(const std::string& name) {
  Response response;
  response.Name = name;
  return response;
}

// A joiner's wait on the loop, and what it saw.
struct Joined {
  std::optional<Awaited> awaited;
  std::string answer;  // the shared response's name, when it ended so
};

void join(asio::io_context& loop, ExchangeRegistry::Ticket& ticket, Clock::time_point until, Joined& into) {
  asio::co_spawn(
      loop,
      [&ticket, until, &into]() -> internal::awaitable<void> {
        into.awaited = co_await ticket.Await(until);
        if (*into.awaited == Awaited::Ended && ticket.end()->response) into.answer = ticket.end()->response->Name;
      },
      asio::detached);
}

TEST(ExchangeRegistry, OneOwnerPerKeyAndEveryJoinerGetsItsOutcome) {
  const auto registry = ExchangeRegistry::Create();
  asio::io_context loop;
  auto owner = registry->Enter(keyOf(1), loop.get_executor());
  auto first = registry->Enter(keyOf(1), loop.get_executor());
  auto second = registry->Enter(keyOf(1), loop.get_executor());
  auto other = registry->Enter(keyOf(2), loop.get_executor());
  EXPECT_TRUE(owner.owns());
  EXPECT_FALSE(first.owns());
  EXPECT_FALSE(second.owns());
  EXPECT_TRUE(other.owns()) << "another server is another exchange";
  EXPECT_EQ(registry->InFlight(), 2u);
  Joined a, b;
  join(loop, first, Clock::now() + 10s, a);
  join(loop, second, Clock::now() + 10s, b);
  loop.poll();
  const Response response = responseNamed("the answer");
  owner.Publish(answered(), &response);
  loop.run_for(5s);
  EXPECT_EQ(a.awaited, Awaited::Ended);
  EXPECT_EQ(a.answer, "the answer");
  EXPECT_EQ(b.answer, "the answer");
  EXPECT_EQ(first.end()->latency, 7ms);
  EXPECT_EQ(registry->InFlight(), 1u);
  auto next = registry->Enter(keyOf(1), loop.get_executor());
  EXPECT_TRUE(next.owns()) << "a published exchange is over: the next one asks again";
}

TEST(ExchangeRegistry, AJoinerThatLeavesDisturbsNeitherTheOwnerNorTheOthers) {
  const auto registry = ExchangeRegistry::Create();
  asio::io_context loop;
  auto owner = registry->Enter(keyOf(1), loop.get_executor());
  auto hasty = registry->Enter(keyOf(1), loop.get_executor());
  auto patient = registry->Enter(keyOf(1), loop.get_executor());
  Joined a, b;
  join(loop, hasty, Clock::now(), a);  // its deadline has passed
  join(loop, patient, Clock::now() + 10s, b);
  loop.poll();
  EXPECT_EQ(a.awaited, Awaited::TimedOut);
  EXPECT_TRUE(owner.owns());
  const Response response = responseNamed("late but whole");
  owner.Publish(answered(), &response);
  loop.run_for(5s);
  EXPECT_EQ(b.answer, "late but whole");
}

TEST(ExchangeRegistry, AnOwnerThatLeavesHandsTheExchangeToTheJoinerThatWaitedLongest) {
  const auto registry = ExchangeRegistry::Create();
  asio::io_context loop;
  std::optional<ExchangeRegistry::Ticket> owner = registry->Enter(keyOf(1), loop.get_executor());
  auto first = registry->Enter(keyOf(1), loop.get_executor());
  auto second = registry->Enter(keyOf(1), loop.get_executor());
  Joined a, b;
  join(loop, first, Clock::now() + 10s, a);
  join(loop, second, Clock::now() + 10s, b);
  loop.poll();
  owner.reset();  // cancelled without an outcome
  loop.run_for(100ms);
  EXPECT_EQ(a.awaited, Awaited::TakeOver);
  EXPECT_TRUE(first.owns());
  EXPECT_FALSE(b.awaited) << "the others wait on, for the new owner";
  auto late = registry->Enter(keyOf(1), loop.get_executor());
  EXPECT_FALSE(late.owns()) << "the exchange is still in flight";
  const Response response = responseNamed("from the new owner");
  first.Publish(answered(), &response);
  loop.run_for(5s);
  EXPECT_EQ(b.answer, "from the new owner");
}

TEST(ExchangeRegistry, AJoinerOnAnotherThreadIsWokenOnItsOwnLoop) {
  const auto registry = ExchangeRegistry::Create();
  asio::io_context ownerLoop, joinerLoop;
  auto owner = registry->Enter(keyOf(1), ownerLoop.get_executor());
  auto joiner = registry->Enter(keyOf(1), joinerLoop.get_executor());
  Joined seen;
  std::thread::id wokenOn;
  asio::co_spawn(
      joinerLoop,
      [&]() -> internal::awaitable<void> {
        seen.awaited = co_await joiner.Await(Clock::now() + 10s);
        wokenOn = std::this_thread::get_id();
        if (joiner.end() && joiner.end()->response) seen.answer = joiner.end()->response->Name;
      },
      asio::detached);
  std::thread other([&] { joinerLoop.run_for(10s); });
  const Response response = responseNamed("across threads");
  // The joiner has entered its wait or not yet: either way it gets the outcome.
  owner.Publish(answered(), &response);
  other.join();
  EXPECT_EQ(seen.answer, "across threads");
  EXPECT_NE(wokenOn, std::this_thread::get_id());
}

// --- the engine ----------------------------------------------------------------------

// A protocol of the test's own over UDP that sends nothing: it answers after
// a pause, and counts its exchanges.
class PausedProtocol : public internal::Protocol {
 public:
  PausedProtocol(std::string_view name, uint16_t priority, Duration pause)
      : Protocol({.Name = name, .Network = "udp", .DefaultPort = 9, .Priority = priority}), pause_(pause) {}

  internal::awaitable<Result<internal::Answer>> Execute(internal::Connection&,
                                                        const internal::ExecuteOptions&) const override {
    ++executions;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
    const auto [error] = co_await timer.async_wait(internal::kNoThrow);
    if (error) co_return Error("cut short");
    co_return std::make_unique<Response>(responseNamed(std::string(Facts.Name) + " answered"));
  }

  mutable int executions = 0;

 private:
  Duration pause_;
};

// An engine with shared sockets on a loop of the test's own.
struct EngineLoop {
  asio::io_context loop;
  std::unique_ptr<internal::Engine> engine = internal::Engine::Create(loop.get_executor(), {}).value();
  std::size_t running = 0;

  // Starts a detection; its outcome lands in into. settings must outlive runAll.
  void start(uint16_t port, const internal::ProtocolSet& protocols, const internal::DetectSettings& settings,
             std::optional<Outcome>& into) {
    Address address = ParseHost("127.0.0.1").value();
    address.port = port;
    ++running;
    asio::co_spawn(loop, engine->Detect(address, "t", protocols, settings),
                   [this, &into](std::exception_ptr, Outcome outcome) {
                     into = std::move(outcome);
                     // The shared sockets wait for datagrams as long as they live.
                     if (--running == 0) loop.stop();
                   });
  }
  // Until every detection started has ended.
  void runAll() {
    loop.restart();
    loop.run_for(20s);
  }
};

TEST(EngineSharedExchange, ACancelledOwnerLeavesNoFalseFailureToThoseThatJoinedIt) {
  // The first detection's slow exchange is cut short once its fast one
  // outranks it; the second detection, which joined that exchange, takes
  // it over and gets the server's answer.
  const PausedProtocol fast("fast", 10, 20ms), slow("slow", 1, 50ms);
  const internal::Protocol* both[] = {&fast, &slow};
  const internal::Protocol* slowOnly[] = {&slow};
  const auto first = internal::ProtocolSet::InOrder(both);
  const auto second = internal::ProtocolSet::InOrder(slowOnly);
  EngineLoop run;
  internal::DetectSettings settings;
  settings.Timeout = 1s;
  std::optional<Outcome> a, b;
  run.start(9, first, settings, a);
  run.start(9, second, settings, b);
  run.runAll();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(outcomeText(a->detection), "fast: fast answered");
  EXPECT_EQ(outcomeText(b->detection), "slow: slow answered");
  EXPECT_EQ(slow.executions, 2) << "the one cut short and the one that took over";
  EXPECT_EQ(fast.executions, 1);
}

struct BudgetCase {
  const char* title;
  int ownerLimitMs;
  unsigned ownerRetries;
  int joinerLimitMs;
  unsigned joinerRetries;
  std::size_t requests;  // the silent server receives
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.title; }

class EngineSharedBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(EngineSharedBudget, ATimeOutStandsOnlyForTheBudgetsItCovers) {
  // Two detections of one silent server at once: the second joins the
  // first's exchange, and asks again itself afterwards only when the first
  // gave up sooner than it would have.
  const BudgetCase& c = GetParam();
  testing::SilentUdpServer server;
  const internal::Protocol* query[] = {&internal::registered<internal::MinecraftUDP>()};
  const auto protocols = internal::ProtocolSet::InOrder(query);
  EngineLoop run;
  internal::DetectSettings owner, joiner;
  owner.Timeout = std::chrono::milliseconds(c.ownerLimitMs);
  owner.Retries = c.ownerRetries;
  joiner.Timeout = std::chrono::milliseconds(c.joinerLimitMs);
  joiner.Retries = c.joinerRetries;
  std::optional<Outcome> a, b;
  run.start(server.port(), protocols, owner, a);
  run.start(server.port(), protocols, joiner, b);
  run.runAll();
  ASSERT_TRUE(a && b);
  const std::string timeout = "error: read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout";
  EXPECT_EQ(outcomeText(a->detection), timeout);
  EXPECT_EQ(outcomeText(b->detection), timeout);
  EXPECT_EQ(server.takeReceived(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSharedBudget,
    ::testing::Values(BudgetCase{"same_budget", 60, 0, 60, 0, 1}, BudgetCase{"owner_waits_longer", 120, 0, 40, 0, 1},
                      BudgetCase{"owner_waits_less", 40, 0, 120, 0, 2},
                      BudgetCase{"owner_resends_less", 60, 0, 60, 1, 3},
                      BudgetCase{"owner_resends_more", 60, 1, 60, 0, 2}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(EngineSharedExchange, AShortJoinerLeavesAtItsOwnDeadlineWithItsOwnError) {
  // Its own exchange would have ended by its cap: it waits no longer for
  // the owner's, and fails as its own would, while the owner goes on.
  const PausedProtocol slow("slow", 1, 300ms);
  const internal::Protocol* list[] = {&slow};
  const auto protocols = internal::ProtocolSet::InOrder(list);
  EngineLoop run;
  internal::DetectSettings patient, hasty;
  patient.Timeout = 1s;
  hasty.Timeout = 1s;
  hasty.Deadline = Clock::now() + 30ms;
  std::optional<Outcome> a, b;
  run.start(9, protocols, patient, a);
  run.start(9, protocols, hasty, b);
  run.runAll();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(outcomeText(a->detection), "slow: slow answered");
  EXPECT_EQ(outcomeText(b->detection), "error: read udp 127.0.0.1:9: i/o timeout");
  EXPECT_EQ(slow.executions, 1);
}

// --- DetectMany ------------------------------------------------------------------------

TEST(DetectManyShared, DuplicateTargetsAndTwoNamesOfOneQueryServerGetTheAnswerOfOneHandshake) {
  const bool names = testing::DnsServer::available();
  std::optional<testing::DnsServer> dns;
  if (names) dns.emplace(std::vector<std::string>{"--address=/mc.test/127.0.0.1"});
  std::vector<std::string> hosts(5, "127.0.0.1");
  if (names) hosts.push_back("mc.test");
  for (const auto keep : {testing::QueryServer::KeepPer::Client, testing::QueryServer::KeepPer::Ip}) {
    // The handshake replies wait until every target has started: the source
    // has given its last, and each TCP exchange (one per host text) dialled.
    testing::QueryServer server(keep, names ? 2 : 1);
    server.hold();
    std::size_t fed = 0;
    std::vector<std::string> seen;
    ManyOptions options;
    options.Timeout = 2s;
    options.Parallel = hosts.size() + 1;  // room to ask the source for more
    if (dns) options.DnsServer = dns->address();
    ASSERT_TRUE(queryMany(
                    [&]() -> std::optional<Target> {
                      if (fed == hosts.size()) {
                        server.release();
                        return std::nullopt;
                      }
                      const std::string host = hosts[fed++];
                      return Target{.IP = host, .Port = server.port(), .Label = host};
                    },
                    [&](Outcome&& outcome) { seen.push_back(outcome.target.Label + " " + outcomeText(outcome.detection)); },
                    options, queryProtocols())
                    .ok());
    std::vector<std::string> expected;
    for (const std::string& host : hosts) expected.push_back(host + " minecraft_udp: A query server");
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(server.handshakes(), 1u);
    EXPECT_EQ(server.stale(), 0u);
  }
}

// -retries N: a request that no reply answers goes out N+1 times in all.
class DetectManyRetries : public ::testing::TestWithParam<unsigned> {};

TEST_P(DetectManyRetries, ASilentExchangeSendsItsRequestOnceAndThenOncePerRetry) {
  for (const char* protocol : {"source", "minecraft_udp"}) {
    SCOPED_TRACE(protocol);
    testing::SilentUdpServer server;
    std::optional<Target> only = Target{.IP = "127.0.0.1", .Port = server.port(), .Label = "t"};
    std::string seen;
    ManyOptions options;
    options.Timeout = 30ms;
    options.Retries = GetParam();
    options.Protocols = {protocol};
    ASSERT_TRUE(queryMany([&] { return std::exchange(only, std::nullopt); },
                          [&](Outcome&& outcome) { seen = outcomeText(outcome.detection); }, options,
                          internal::registeredProtocols())
                    .ok());
    EXPECT_EQ(seen, "error: read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
    EXPECT_EQ(server.takeReceived(), GetParam() + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, DetectManyRetries, ::testing::Values(0u, 1u, 3u));

// --- the shared sockets ------------------------------------------------------------------

TEST(BudgetQuietTime, TwiceTheLimitAndNeverLessThanATenthOfASecond) {
  // How long a socket stays off for the next untagged exchange with a
  // server: late replies of the one before are over by then.
  const struct {
    Duration limit;
    Duration quiet;
  } cases[] = {{0ms, 100ms}, {30ms, 100ms}, {50ms, 100ms}, {300ms, 600ms}, {5s, 10s}, {Duration::max(), Duration::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(internal::Budget(c.limit).QuietTime(), c.quiet);
  }
}

TEST(EngineSockets, AnEngineWithSharedSocketsOpensItsStampedSocketWhenItIsMade) {
  // Opened and stamping before the first target, so the first replies of a
  // run are judged by their arrival as all later ones are.
  asio::io_context loop;
  auto shared = internal::Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = true});
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value()->SharedSocketsOpen(), 1u);
  auto own = internal::Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = false});
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value()->SharedSocketsOpen(), 0u);
}

// A UDP server that never answers a request, but, when a later request
// comes, sends a stray reply to the client port of the first: a late reply
// of the first exchange, which a later one must not take.
class EchoesTheFirstClient {
 public:
  EchoesTheFirstClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoesTheFirstClient() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  EchoesTheFirstClient(const EchoesTheFirstClient&) = delete;
  EchoesTheFirstClient& operator=(const EchoesTheFirstClient&) = delete;
  uint16_t port() const { return port_; }
  // The client port of every request, in order.
  std::vector<uint16_t> clients() const {
    const std::lock_guard hold(lock_);
    return clients_;
  }

 private:
  void serve() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<sockaddr_in> first;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) continue;
      {
        const std::lock_guard hold(lock_);
        clients_.push_back(ntohs(from.sin_port));
      }
      if (first) {
        // The start of an information reply, as a Source exchange awaits one.
        static constexpr uint8_t kStray[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11, 'l', 'a', 't', 'e', 0};
        ::sendto(fd_, kStray, sizeof kStray, 0, reinterpret_cast<const sockaddr*>(&*first), sizeof *first);
      } else {
        first = from;
      }
    }
  }

  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<uint16_t> clients_;
  std::thread thread_;
};

TEST(EngineSockets, RepeatedProbesOfAUdpSilentServerStartAtOnceAndTakeNoLateReply) {
  // Source against a port where nothing answers UDP, three times in a row
  // well within the quiet time of the first (twice its limit): each goes
  // out at once on a socket the first did not use, fails with its own
  // time-out although a stray reply reaches the first one's socket, and the
  // spare sockets close once idle.
  EchoesTheFirstClient server;
  const internal::Protocol* source[] = {&internal::registered<internal::SourceQuery>()};
  const auto protocols = internal::ProtocolSet::InOrder(source);
  EngineLoop run;
  internal::DetectSettings settings;
  settings.Timeout = 300ms;
  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    // A budget shorter than the quiet time: a probe that waited for the
    // first one's to end would not start within it.
    settings.Deadline = Clock::now() + 450ms;
    std::optional<Outcome> outcome;
    run.start(server.port(), protocols, settings, outcome);
    run.runAll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcomeText(outcome->detection),
              "error: read udp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
  }
  EXPECT_EQ(run.engine->SharedSocketsOpen(), 1u) << "the spare sockets closed once idle";
  const std::vector<uint16_t> clients = server.clients();
  ASSERT_EQ(clients.size(), 3u) << "one request each";
  EXPECT_NE(clients[1], clients[0]);
  EXPECT_NE(clients[2], clients[0]);
}

}  // namespace
}  // namespace statprobe
