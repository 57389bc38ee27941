// SPDX-License-Identifier: MIT
// The runner of many detections (lib/src/runner/) in-process, with
// scripted intakes and outlets and targets that are no address, so nothing
// is sent anywhere: the one step that makes a target an address, one loop's
// intake and outlet failing, and the run on threads handing every outcome
// to the calling thread, tearing its loops down where allocations cannot
// throw, and stopping before it reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query.h"
#include "runner/loop.h"
#include "runner/runner.h"

namespace statprobe::internal {
namespace {

namespace asio = boost::asio;

Target targetOf(std::string host, uint16_t port, std::string label) {
  return Target{.IP = std::move(host), .Port = port, .Label = std::move(label)};
}

TEST(RunnerTarget, ATargetBecomesItsAddressOnceOrItsOwnError) {
  struct Case {
    Target target;
    std::string host;   // the address's, or empty when the target is refused
    bool literal;
    std::string error;  // the refusal's beginning
  };
  const std::vector<Case> cases = {
      {targetOf("127.0.0.1", 27015, "a"), "127.0.0.1", true, ""},
      {targetOf("[::1]", 0, "b"), "[::1]", true, ""},
      {targetOf("mc.test", 25565, "c"), "mc.test", false, ""},
      {targetOf("127.1", 25565, "short"), "", false, "invalid target: "},
      {targetOf("", 25565, "blank"), "", false, "invalid target: "},
      {targetOf("127.0.0.1:25565", 0, "with a port"), "", false, "invalid target: "},
  };
  for (Case each : cases) {
    SCOPED_TRACE(each.target.Label);
    const std::string label = each.target.Label;
    auto item = targetItemOf(each.target);
    if (each.host.empty()) {
      ASSERT_FALSE(item.ok());
      EXPECT_EQ(item.error().text().rfind(each.error, 0), 0u) << item.error().text();
      EXPECT_EQ(each.target.Label, label) << "a refused target keeps its label for its outcome";
      continue;
    }
    ASSERT_TRUE(item.ok()) << item.error().text();
    EXPECT_EQ(item.value().address.host, each.host);
    EXPECT_EQ(item.value().address.literal, each.literal);
    EXPECT_EQ(item.value().address.port, each.target.Port);
    EXPECT_EQ(item.value().label, label);
  }
}

// An intake that hands out its script, then its ending: the input's end or an error.
class ScriptedIntake final : public TargetIntake {
 public:
  ScriptedIntake(std::deque<Target> script, std::optional<Error> ending, int& taken)
      : script_(std::move(script)), ending_(std::move(ending)), taken_(taken) {}
  awaitable<Result<std::optional<Target>>> Take() override {
    ++taken_;
    if (script_.empty()) {
      if (ending_) co_return *ending_;
      co_return std::optional<Target>();
    }
    Target next = std::move(script_.front());
    script_.pop_front();
    co_return std::optional<Target>(std::move(next));
  }

 private:
  std::deque<Target> script_;
  std::optional<Error> ending_;
  int& taken_;
};

// Keeps every outcome as "LABEL: ERROR"; throws at the one numbered throwAt.
class KeepingOutlet final : public OutcomeOutlet {
 public:
  KeepingOutlet(std::vector<std::string>& kept, int throwAt) : kept_(kept), throwAt_(throwAt) {}
  void Hand(Outcome&& outcome) override {
    if (static_cast<int>(kept_.size()) == throwAt_) throw std::runtime_error("the caller's sink broke");
    kept_.push_back(outcome.target.Label + ": " +
                    (outcome.detection.ok() ? "answered" : outcome.detection.error().text()));
  }

 private:
  std::vector<std::string>& kept_;
  int throwAt_;
};

struct LoopRun {
  Result<void> result = Error("not run");
  std::vector<std::string> outcomes;
  int taken = 0;
};

// One SweepLoop on a loop of the test's, its settings made and gone before it runs.
LoopRun runLoop(std::deque<Target> script, std::optional<Error> ending, int throwAt = -1) {
  LoopRun run;
  asio::io_context io(1);
  std::unique_ptr<SweepLoop> loop;
  {
    ManyOptions options;
    options.Protocols = {"minecraft_udp"};
    auto settings = loopSettingsOf(options, protocolsAvailable(options.Protocols));
    EXPECT_TRUE(settings.ok());
    auto made = SweepLoop::Create(io.get_executor(), std::move(settings).value(),
                                  std::make_unique<ScriptedIntake>(std::move(script), std::move(ending), run.taken),
                                  std::make_unique<KeepingOutlet>(run.outcomes, throwAt));
    EXPECT_TRUE(made.ok());
    loop = std::move(made).value();
  }
  asio::co_spawn(io, loop->Run(), [&](std::exception_ptr failure, Result<void> result) {
    EXPECT_FALSE(failure);
    run.result = std::move(result);
    io.stop();  // the engine's shared sockets would wait on
  });
  io.run();
  return run;
}

TEST(RunnerLoop, TargetsThatAreNoAddressAreTheirOwnOutcomesAndTheIntakesErrorEndsTheRun) {
  const LoopRun ended = runLoop({targetOf("127.1", 1, "first"), targetOf("", 2, "second")}, std::nullopt);
  EXPECT_TRUE(ended.result.ok()) << ended.result.error().text();
  ASSERT_EQ(ended.outcomes.size(), 2u);
  EXPECT_EQ(ended.outcomes[0].rfind("first: invalid target: ", 0), 0u) << ended.outcomes[0];
  EXPECT_EQ(ended.outcomes[1].rfind("second: invalid target: ", 0), 0u) << ended.outcomes[1];

  const LoopRun broken = runLoop({targetOf("127.1", 1, "first")}, Error("cannot read the list"));
  ASSERT_FALSE(broken.result.ok());
  EXPECT_EQ(broken.result.error().text(), "cannot read the list");
  EXPECT_EQ(broken.outcomes.size(), 1u) << "what was handed on before stands";
}

TEST(RunnerLoop, AnOutletThatThrowsFailsTheRunAndNoMoreIsTaken) {
  const LoopRun run = runLoop({targetOf("127.1", 1, "a"), targetOf("127.1", 2, "b"), targetOf("127.1", 3, "c")},
                              std::nullopt, /*throwAt=*/1);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().text(), "the outcome sink failed");
  EXPECT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.taken, 2);
}

// A program's reserve as the run sees it: how often it tore down where
// allocations may not throw, and on which threads.
class CountingWatch final : public MemoryWatch {
 public:
  void WithoutThrowing(Step step) noexcept override {
    {
      const std::lock_guard hold(lock);
      threads.insert(std::this_thread::get_id());
      ++tearDowns;
    }
    step();
  }
  std::mutex lock;
  int tearDowns = 0;
  std::set<std::thread::id> threads;
};

TEST(RunnerThreads, EveryOutcomeOfEveryLoopReachesTheCallingThreadOnceAndEachLoopTearsDownUnderTheWatch) {
  constexpr int kTargets = 500;
  constexpr unsigned kThreads = 4;
  std::atomic<int> read{0};
  const TargetSource next = [&]() -> std::optional<Target> {
    const int number = read.fetch_add(1);
    if (number >= kTargets) return std::nullopt;
    return targetOf("127.1", 25565, std::to_string(number));
  };
  const std::thread::id caller = std::this_thread::get_id();
  std::multiset<std::string> labels;
  bool onOtherThread = false;
  const OutcomeSink done = [&](Outcome&& outcome) {
    onOtherThread |= std::this_thread::get_id() != caller;
    EXPECT_FALSE(outcome.detection.ok());
    labels.insert(outcome.target.Label);
  };
  ManyOptions options;
  options.Parallel = 16;
  auto watch = std::make_shared<CountingWatch>();
  std::atomic<bool> enough{false};
  const auto ran = runOnThreads(next, done, options, protocolsAvailable(options.Protocols),
                                {.Threads = kThreads, .Enough = &enough, .Memory = watch});
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_FALSE(onOtherThread);
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(kTargets));
  for (int number = 0; number < kTargets; ++number) EXPECT_EQ(labels.count(std::to_string(number)), 1u) << number;
  EXPECT_TRUE(enough.load()) << "the reader was told that no more targets are wanted";
  // Each loop's own teardown on its own thread, and the run's on the caller's.
  EXPECT_EQ(watch->tearDowns, static_cast<int>(kThreads) + 1);
  EXPECT_EQ(watch->threads.size(), kThreads + 1);
  EXPECT_EQ(watch->threads.count(caller), 1u);
}

TEST(RunnerThreads, AnUnknownProtocolOrAStopBeforeTheStartReadsNothing) {
  int pulled = 0;
  const TargetSource next = [&]() -> std::optional<Target> {
    ++pulled;
    return targetOf("127.1", 1, "never");
  };
  int handed = 0;
  const OutcomeSink done = [&](Outcome&&) { ++handed; };

  ManyOptions unknown;
  unknown.Protocols = {"gopher"};
  const auto refused = runOnThreads(next, done, unknown, protocolsAvailable(unknown.Protocols), {.Threads = 2});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "unknown protocol \"gopher\"");

  const std::atomic<int> stop{15};
  const auto stopped = runOnThreads(next, done, ManyOptions{}, protocolsAvailable({}), {.Threads = 2, .Stop = &stop});
  EXPECT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_EQ(pulled, 0);
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace statprobe::internal
