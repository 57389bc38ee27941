#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "query.h"

namespace statprobe {
namespace {

using namespace std::chrono_literals;
using internal::NetworkHelper;

// A protocol of the test's own: it dials loopback over UDP (which sends
// nothing), records what the engine gave it and answers as told.
class StubProtocol : public internal::Protocol {
 public:
  StubProtocol(std::string name, uint16_t priority, bool succeeds, uint16_t defaultPort = 1000)
      : name_(std::move(name)), priority_(priority), succeeds_(succeeds), defaultPort_(defaultPort) {}

  uint16_t DefaultPort() const override { return defaultPort_; }
  std::string_view Name() const override { return name_; }
  std::string_view Network() const override { return network; }
  uint16_t Priority() const override { return priority_; }

  Result<Response> Execute(NetworkHelper helper) const override {
    ++executions;
    seenPort = helper.GetPort();
    const auto now = internal::Clock::now();
    seenLimit = helper.getTimeout() - now;
    lent = helper;
    if (beforeAnswer) beforeAnswer();
    if (!succeeds_) return Error(name_ + " failed");
    Response response;
    response.Name = name_ + " answered";
    return response;
  }

  std::string network = "udp";
  std::function<void()> beforeAnswer;
  mutable std::atomic<int> executions{0};
  mutable std::atomic<uint16_t> seenPort{0};
  mutable internal::Clock::duration seenLimit{};
  mutable NetworkHelper lent;

 private:
  std::string name_;
  uint16_t priority_;
  bool succeeds_;
  uint16_t defaultPort_;
};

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
  slow.beforeAnswer = [] { std::this_thread::sleep_for(50ms); };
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
  StubProtocol refused("refused", 10, true);
  refused.network = "tcp";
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
  std::mutex mutex;
  std::condition_variable started;
  int running = 0;
  std::atomic<int> metOthers{0};
  const auto meet = [&] {
    std::unique_lock lock(mutex);
    ++running;
    started.notify_all();
    if (started.wait_for(lock, 5s, [&] { return running == 3; })) ++metOthers;
  };
  StubProtocol a("a", 1, true), b("b", 1, true), c("c", 1, true);
  a.beforeAnswer = b.beforeAnswer = c.beforeAnswer = meet;
  const internal::Protocol* list[] = {&a, &b, &c};
  (void)query(loopback(), list);
  EXPECT_EQ(metOthers, 3);
}

TEST(Engine, ConnectionIsClosedWhenQueryReturns) {
  const StubProtocol a("a", 1, true);
  const internal::Protocol* list[] = {&a};
  ASSERT_TRUE(query(loopback(), list).ok());
  const auto afterwards = a.lent.Send(std::vector<uint8_t>{0});
  ASSERT_FALSE(afterwards.ok());
  EXPECT_NE(afterwards.error().text().find("bad file descriptor"), std::string::npos) << afterwards.error().text();
}

}  // namespace
}  // namespace statprobe
