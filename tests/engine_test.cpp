// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

#include "internal/budget.h"
#include "internal/descriptor_table.h"
#include "query.h"
#include "registry.h"
#include "statprobe/statprobe.h"
#include "support/dns_server.h"
#include "support/hex.h"
#include "sweep.h"

namespace statprobe {
namespace {

using namespace std::chrono_literals;
using internal::Connection;

// A protocol of the test's own: it dials loopback over UDP (which sends
// nothing), records what the engine gave it and answers as told, after an
// optional pause of its own on the loop.
class StubProtocol : public internal::Protocol {
 public:
  StubProtocol(std::string_view name, uint16_t priority, bool succeeds, uint16_t defaultPort = 1000,
               std::string_view network = "udp")
      : Protocol({.Name = name, .Network = network, .DefaultPort = defaultPort, .Priority = priority}),
        succeeds_(succeeds) {}

  internal::awaitable<Result<internal::Answer>> Execute(Connection& connection,
                                                        const internal::ExecuteOptions&) const override {
    ++executions;
    seenPort = connection.GetPort();
    seenLimit = connection.NextDeadline() - internal::Clock::now();
    if (beforeAnswer) co_await beforeAnswer();
    const std::string name(Facts.Name);
    if (failsLocally) co_return Error::Local(name + " ran short");
    if (!succeeds_) co_return Error(name + " failed");
    Response response;
    response.Name = name + " answered";
    co_return std::make_unique<Response>(std::move(response));
  }

  std::function<internal::awaitable<void>()> beforeAnswer;
  bool failsLocally = false;
  mutable int executions = 0;
  mutable uint16_t seenPort = 0;
  mutable internal::Clock::duration seenLimit{};

 private:
  bool succeeds_;
};

// A pause on the running loop; false when it was cut short.
internal::awaitable<bool> pauseFor(internal::Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  const auto [error] = co_await timer.async_wait(internal::kNoThrow);
  co_return !error;
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

Request loopback(uint16_t port = 9) { return {"", "127.0.0.1", port, 500ms}; }

std::string outcome(const Result<Detection>& result) {
  return result.ok() ? result.value().protocol + ": " + result.value().response.Name : "error: " + result.error().text();
}

struct PriorityCase {
  const char* title;
  bool sourceOk, udpOk, tcpOk;
  const char* expected;
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.title; }

class EnginePriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(EnginePriority, PicksTheFirstSuccessByPriorityThenRegistryOrder) {
  // Shaped like the real registry: priorities 1, 10, 1.
  const StubProtocol source("source", 1, GetParam().sourceOk);
  const StubProtocol udp("minecraft_udp", 10, GetParam().udpOk);
  const StubProtocol tcp("minecraft_tcp", 1, GetParam().tcpOk);
  const internal::Protocol* list[] = {&source, &udp, &tcp};
  EXPECT_EQ(outcome(query(loopback(), list)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnginePriority,
    ::testing::Values(PriorityCase{"all", true, true, true, "minecraft_udp: minecraft_udp answered"},
                      PriorityCase{"udp_and_tcp", false, true, true, "minecraft_udp: minecraft_udp answered"},
                      PriorityCase{"source_and_tcp", true, false, true, "source: source answered"},
                      PriorityCase{"only_tcp", false, false, true, "minecraft_tcp: minecraft_tcp answered"},
                      PriorityCase{"none", false, false, false, "error: minecraft_udp failed"}),
    [](const auto& param) { return std::string(param.param.title); });

TEST(Engine, ErrorOfHighestPriorityEvenWhenItFailsLast) {
  StubProtocol slow("slow", 10, false);
  slow.beforeAnswer = []() -> internal::awaitable<void> { co_await pauseFor(50ms); };
  const StubProtocol fast("fast", 1, false);
  const internal::Protocol* list[] = {&fast, &slow};
  EXPECT_EQ(outcome(query(loopback(), list)), "error: slow failed");
}

TEST(Engine, EmptyListAnswersEmptyWithoutError) {
  const auto result = query(loopback(), {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().protocol, "");
  EXPECT_EQ(result.value().response.Name, "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result.value().response.Raw));
}

TEST(Engine, PortZeroMeansEachDefaultOtherwiseTheSamePortForAll) {
  const StubProtocol a("a", 1, true, 27015), b("b", 1, true, 25565);
  const internal::Protocol* list[] = {&a, &b};
  (void)query(loopback(0), list);
  EXPECT_EQ(a.seenPort, 27015);
  EXPECT_EQ(b.seenPort, 25565);
  (void)query(loopback(4242), list);
  EXPECT_EQ(a.seenPort, 4242);
  EXPECT_EQ(b.seenPort, 4242);
}

TEST(Engine, TimeLimitIsTheRequestsOrFiveSeconds) {
  const StubProtocol a("a", 1, true);
  const internal::Protocol* list[] = {&a};
  Request request = loopback();
  request.Timeout = 250ms;
  (void)query(request, list);
  EXPECT_GT(a.seenLimit, 200ms);
  EXPECT_LE(a.seenLimit, 251ms);
  request.Timeout.reset();
  (void)query(request, list);
  EXPECT_GT(a.seenLimit, 4900ms);
  EXPECT_LE(a.seenLimit, 5001ms);
}

TEST(Engine, FailedDialCountsWithItsPriorityButIsNotExecuted) {
  StubProtocol refused("refused", 10, true, 1000, "tcp");
  const StubProtocol other("other", 1, false);
  const internal::Protocol* list[] = {&other, &refused};
  const auto result = query(loopback(1), list);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(refused.executions, 0);
}

TEST(Engine, AttemptsRunSideBySide) {
  // Each attempt waits until all three have started: run one after the
  // other, the first would give up.
  int running = 0;
  int metOthers = 0;
  const auto meet = [&]() -> internal::awaitable<void> {
    ++running;
    for (int tries = 0; tries < 500 && running < 3; ++tries) co_await pauseFor(10ms);
    if (running == 3) ++metOthers;
  };
  StubProtocol a("a", 1, true), b("b", 1, true), c("c", 1, true);
  a.beforeAnswer = b.beforeAnswer = c.beforeAnswer = meet;
  const internal::Protocol* list[] = {&a, &b, &c};
  (void)query(loopback(), list);
  EXPECT_EQ(metOthers, 3);
}

TEST(Engine, EveryConnectionIsClosedWhenQueryReturns) {
  const StubProtocol a("a", 1, true), b("b", 10, false);
  const internal::Protocol* list[] = {&a, &b};
  const std::size_t before = openDescriptors();
  ASSERT_TRUE(query(loopback(), list).ok());
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Engine, RegistryFactsAndOrder) {
  std::vector<std::string> facts;
  for (const internal::Protocol* protocol : queryProtocols()) {
    const auto& f = protocol->Facts;
    facts.push_back(std::string(f.Name) + " " + std::string(f.Network) + " " + std::to_string(f.DefaultPort) + " " +
                    std::to_string(f.Priority) + " " + std::string(f.SrvService));
  }
  EXPECT_EQ(facts, (std::vector<std::string>{"source udp 27015 1 ", "minecraft_udp udp 25565 10 ",
                                             "minecraft_tcp tcp 25565 1 _minecraft._tcp."}));
}

TEST(Engine, EveryProtocolTellsItsRepliesApartAsItsOwnExchangeDeclares) {
  // The registry's facts carry what each protocol declares beside its
  // Execute, so a shared socket routes as the exchange expects.
  const auto described = [](const internal::ReplyMatch& replies) {
    std::string text;
    if (replies.Tag) {
      text = "tag " + std::to_string(replies.Tag->InRequest) + ">" + std::to_string(replies.Tag->InReply) + " x" +
             std::to_string(replies.Tag->Width);
    }
    for (const internal::ReplyHead& head : replies.Heads) {
      text += (text.empty() ? "heads " : ", ") + testing::toHex(std::vector<uint8_t>(head.begin(), head.end()));
    }
    return text.empty() ? std::string("any") : text;
  };
  const std::pair<std::string_view, std::string_view> kDeclared[] = {
      {"source", "heads FF FF FF FF, FE FF FF FF"},
      {"minecraft_udp", "tag 3>1 x4"},
      {"minecraft_tcp", "any"},
      {"minecraft_bedrock", "tag 1>1 x8"},
      {"minecraft_legacy", "any"},
      {"goldsrc", "heads FF FF FF FF, FE FF FF FF"},
      {"quake3", "tag 14>30 x8"},
      {"mumble", "tag 4>4 x8"},
      {"fivem", "heads FF FF FF FF"},
  };
  for (const auto& [name, declared] : kDeclared) {
    const internal::Protocol* found = nullptr;
    for (const internal::Protocol* protocol : internal::registeredProtocols()) {
      if (protocol->Facts.Name == name) found = protocol;
    }
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(described(found->Facts.Replies), declared) << name;
  }
}

TEST(Engine, EveryRegisteredProtocolGoesByItsNameAndTheUsualOnesComeFirst) {
  // The usual ones first, in registry order; each name once.
  const auto names = ProtocolNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.begin() + 3),
            (std::vector<std::string_view>{"source", "minecraft_udp", "minecraft_tcp"}));
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  const auto usual = UsualProtocolNames();
  EXPECT_EQ(std::vector<std::string_view>(usual.begin(), usual.end()),
            (std::vector<std::string_view>{"minecraft_udp", "source", "minecraft_tcp"}));
  for (const std::string_view name : names) {
    const std::string asked[] = {std::string(name)};
    auto chosen = chooseProtocols(internal::registeredProtocols(), asked);
    ASSERT_TRUE(chosen.ok()) << name;
    EXPECT_EQ(chosen.value()[0].Facts.Name, name);
  }
  const std::string unknown[] = {"minecraft_udp", "quake"};
  const auto refused = chooseProtocols(internal::registeredProtocols(), unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), R"(unknown protocol "quake")");
}

// A local failure says nothing about the server: where it could have
// changed the answer it is the answer's error, elsewhere the winner stands.
struct LocalCase {
  const char* title;
  bool udpLocal, sourceOk, udpOk;
  const char* expected;
};
void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.title; }

class EngineLocalFailure : public ::testing::TestWithParam<LocalCase> {};

TEST_P(EngineLocalFailure, DecidesOnlyWhereItCouldChangeTheAnswer) {
  StubProtocol source("source", 1, GetParam().sourceOk);
  StubProtocol udp("minecraft_udp", 10, GetParam().udpOk);
  StubProtocol tcp("minecraft_tcp", 1, true);
  udp.failsLocally = GetParam().udpLocal;
  source.failsLocally = !GetParam().udpLocal;
  const internal::Protocol* list[] = {&source, &udp, &tcp};
  const auto result = query(loopback(), list);
  EXPECT_EQ(outcome(result), GetParam().expected);
  if (!result.ok()) {
    EXPECT_TRUE(result.error().local());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLocalFailure,
    ::testing::Values(LocalCase{"above_the_winner", true, true, true, "error: minecraft_udp ran short"},
                      LocalCase{"below_the_winner", false, false, true, "minecraft_udp: minecraft_udp answered"},
                      LocalCase{"before_a_lower_winner", false, false, false, "error: source ran short"}),
    [](const auto& param) { return std::string(param.param.title); });

// Many targets: every target gets exactly one outcome, never more in flight
// than asked for, and a local failure is retried rather than reported.
TEST(EngineMany, OneOutcomePerTargetWithinTheConcurrency) {
  int inFlight = 0;
  int mostInFlight = 0;
  StubProtocol udp("minecraft_udp", 10, true);
  udp.beforeAnswer = [&]() -> internal::awaitable<void> {
    mostInFlight = std::max(mostInFlight, ++inFlight);
    co_await pauseFor(2ms);
    --inFlight;
  };
  const internal::Protocol* list[] = {&udp};
  int fed = 0;
  std::vector<std::string> labels;
  ManyOptions options;
  options.Timeout = 500ms;
  options.Parallel = 4;
  // A server of its own for each target: concurrent detections of one
  // server share their exchange.
  const TargetSource next = [&]() -> std::optional<Target> {
    if (fed == 20) return std::nullopt;
    const auto port = static_cast<uint16_t>(9 + fed);
    return Target{.IP = "127.0.0.1", .Port = port, .Label = std::to_string(fed++)};
  };
  const OutcomeSink done = [&](Outcome&& result) {
    EXPECT_TRUE(result.detection.ok());
    labels.push_back(result.target.Label);
  };
  ASSERT_TRUE(queryMany(next, done, options, list).ok());
  EXPECT_EQ(labels.size(), 20u);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(std::unique(labels.begin(), labels.end()), labels.end());
  EXPECT_EQ(mostInFlight, 4);
}

TEST(EngineMany, FinishEarlyEndsWhatCannotChangeTheAnswer) {
  // The winner outranks everything, so the slow attempt is cut short.
  StubProtocol udp("minecraft_udp", 10, true);
  StubProtocol slow("source", 1, true);
  bool slowFinished = true;
  slow.beforeAnswer = [&]() -> internal::awaitable<void> { slowFinished = co_await pauseFor(5s); };
  const internal::Protocol* list[] = {&slow, &udp};
  std::optional<Target> only = Target{.IP = "127.0.0.1", .Port = 9, .Label = "t"};
  std::string seen;
  ManyOptions options;
  options.Timeout = 500ms;
  ASSERT_TRUE(queryMany([&] { return std::exchange(only, std::nullopt); },
                        [&](Outcome&& result) { seen = outcome(result.detection); }, options, list)
                  .ok());
  EXPECT_EQ(seen, "minecraft_udp: minecraft_udp answered");
  EXPECT_FALSE(slowFinished);
}

TEST(EngineMany, LocalFailureIsRetriedNotReported) {
  StubProtocol udp("minecraft_udp", 10, true);
  int calls = 0;
  udp.beforeAnswer = [&]() -> internal::awaitable<void> {
    // The second target's first attempt runs short while the first is
    // still in flight.
    const bool runsShort = ++calls == 2;
    co_await pauseFor(calls == 1 ? 20ms : 0ms);
    udp.failsLocally = runsShort;
  };
  const internal::Protocol* list[] = {&udp};
  int fed = 0;
  std::vector<std::string> outcomes;
  ManyOptions options;
  options.Timeout = 500ms;
  options.Parallel = 2;
  ASSERT_TRUE(queryMany(
                  [&]() -> std::optional<Target> {
                    if (fed == 2) return std::nullopt;
                    // Two servers: one server's detections would share their exchange.
                    const auto port = static_cast<uint16_t>(9 + fed);
                    return Target{.IP = "127.0.0.1", .Port = port, .Label = std::to_string(fed++)};
                  },
                  [&](Outcome&& result) { outcomes.push_back(result.target.Label + " " + outcome(result.detection)); },
                  options, list)
                  .ok());
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"0 minecraft_udp: minecraft_udp answered",
                                                "1 minecraft_udp: minecraft_udp answered"}));
  EXPECT_EQ(calls, 3);
}

TEST(EngineMany, OneAddressLookupPerTargetForAllItsAttempts) {
  // Three attempts of one target name the same host: its addresses are
  // asked for once (an A and an AAAA question, each asked on every try of
  // the lookup), not once per attempt.
  testing::SilentUdpServer dns;
  const StubProtocol source("source", 1, true), udp("minecraft_udp", 10, true), tcp("minecraft_tcp", 1, true);
  const internal::Protocol* list[] = {&source, &udp, &tcp};
  std::optional<Target> only = Target{.IP = "nowhere.test", .Port = 9, .Label = "t"};
  std::string seen;
  ManyOptions options;
  options.Timeout = 100ms;
  options.DnsServer = dns.address();
  ASSERT_TRUE(queryMany([&] { return std::exchange(only, std::nullopt); },
                        [&](Outcome&& result) { seen = outcome(result.detection); }, options, list)
                  .ok());
  EXPECT_EQ(seen, "error: dial udp nowhere.test:9: lookup nowhere.test: i/o timeout");
  EXPECT_EQ(dns.takeReceived(), 2u * internal::Budget::kLookupTries);
}

// The engine keeps its own copy of the protocols and settings: the
// caller's may go before the detection has even started (under ASan a
// reference to them would be a use after scope).
TEST(Engine, ADetectionOutlivesTheCallersProtocolsAndSettings) {
  boost::asio::io_context loop;
  auto made = internal::Engine::Create(loop.get_executor(), {.DnsServer = {}, .SharedSockets = false});
  ASSERT_TRUE(made.ok());
  StubProtocol udp("minecraft_udp", 10, true);
  StubProtocol source("source", 1, false);
  Address address = ParseHost("127.0.0.1").value();
  address.port = 9;
  std::optional<internal::awaitable<Outcome>> detection;
  {
    const internal::Protocol* list[] = {&source, &udp};
    internal::DetectSettings settings;
    settings.Timeout = 500ms;
    settings.RecordAttempts = true;
    detection.emplace(made.value()->Detect(address, "t", internal::ProtocolSet::ByPriority(list),
                                           settings));
  }
  std::optional<Outcome> ended;
  boost::asio::co_spawn(loop, std::move(*detection),
                        [&](std::exception_ptr, Outcome result) { ended = std::move(result); });
  loop.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcome(ended->detection), "minecraft_udp: minecraft_udp answered");
  ASSERT_EQ(ended->attempts.size(), 2u);
  EXPECT_EQ(ended->attempts[1].Protocol, "source");
}

// --- the descriptor table --------------------------------------------------------

// The entries of this process's descriptor table, as the kernel counts them.
std::size_t descriptorTableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// The soft limit of open descriptors raised to the hard one, as the front
// ends raise it; the hard limit.
rlim_t raisedDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

TEST(DescriptorTable, GrowsToHoldTheNumbersAskedForWithinTheSoftLimitAndKeepsNothingOpen) {
  const std::size_t before = descriptorTableSize();
  ASSERT_GT(before, 0u);
  const std::size_t soft = std::max<std::size_t>(4 * before, 1024);
  if (raisedDescriptorLimit() < 8 * soft) GTEST_SKIP() << "the hard limit of open descriptors is too low";
  const std::size_t open = openDescriptors();

  internal::growDescriptorTable(2 * soft);
  EXPECT_GE(descriptorTableSize(), 2 * soft);
  EXPECT_EQ(openDescriptors(), open);

  // Never past the soft limit: the numbers beyond it cannot be opened.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 4 * soft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  internal::growDescriptorTable(100 * soft);
  EXPECT_GE(descriptorTableSize(), 4 * soft);
  EXPECT_LT(descriptorTableSize(), 100 * soft);
  EXPECT_EQ(openDescriptors(), open);
}

// A socket that crosses the table's end, opened by one thread of several,
// waits for the kernel to grow the table (an RCU grace period), and with
// it the loop and every exchange in flight there: a sweep grows it before
// its first target starts, for every stream attempt it may run at once.
TEST(EngineMany, ASweepGrowsTheDescriptorTableBeforeItsFirstTargetStarts) {
  const std::string names[] = {"minecraft_tcp", "minecraft_legacy", "source"};
  auto protocols = protocolsNamed(names);
  ASSERT_TRUE(protocols.ok());
  constexpr std::size_t kParallel = 3000;
  const std::size_t need = internal::Sweep::DescriptorsFor(kParallel, protocols.value());
  EXPECT_GE(need, 2 * kParallel);  // two of the three attempts hold a descriptor each
  if (raisedDescriptorLimit() < need) GTEST_SKIP() << "the hard limit of open descriptors is too low";
  ASSERT_LT(descriptorTableSize(), need);

  boost::asio::io_context io;
  auto engine = internal::Engine::Create(io.get_executor(), {.DnsServer = {}, .SharedSockets = true});
  ASSERT_TRUE(engine.ok());
  internal::Sweep sweep(*engine.value(), std::move(protocols).value(), {.Parallel = kParallel, .Detect = {}});
  std::size_t atFirstTarget = 0;
  std::optional<Result<void>> ran;
  boost::asio::co_spawn(
      io,
      [&]() -> internal::awaitable<void> {
        ran = co_await sweep.Run(
            [&]() -> internal::awaitable<std::optional<internal::SweepItem>> {
              atFirstTarget = descriptorTableSize();
              co_return std::nullopt;
            },
            [](Outcome&&) {});
        // The engine's shared socket keeps the loop waiting.
        io.stop();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(ran && ran->ok());
  EXPECT_GE(atFirstTarget, need);
}

}  // namespace
}  // namespace statprobe
