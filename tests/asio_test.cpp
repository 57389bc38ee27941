// SPDX-License-Identifier: MIT
// The Asio face of the library (statprobe/asio.h), through its public
// headers alone: detections on the test's own loop, through a callback,
// use_awaitable and use_future, cancelled through a slot, and many at once
// on one Detector.
#include "statprobe/asio.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <filesystem>
#include <future>

#include "statprobe/report.h"
#include "statprobe/statprobe.h"
#include "support/process.h"
#include "support/query_server.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string reportOf(const Result<Detection>& detection) {
  if (!detection.ok()) return "error: " + detection.error().text();
  return encodeJson({detection.value().protocol, detection.value().response}).value();
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

Target demoTarget(uint16_t port, std::string label = "demo") {
  return Target{.IP = "127.0.0.1", .Port = port, .Label = std::move(label)};
}

DetectOptions quick() {
  DetectOptions options;
  options.Timeout = 1000ms;
  return options;
}

// The three completion forms on one loop answer as the blocking calls do.
TEST(AsioDetect, CallbackAwaitableAndFutureAnswerAsTheBlockingCalls) {
  testing::DemoServer demo;
  const Request request{"", "127.0.0.1", demo.port(), 1000ms};
  const std::string blocking = reportOf(Detect(request));
  ASSERT_EQ(blocking.rfind(R"({"Protocol":"minecraft_udp","Name":"A statprobe demo server")", 0), 0u) << blocking;

  asio::io_context loop;
  std::optional<Result<Detection>> byCallback;
  async_detect(loop, request, [&](Result<Detection> detection) { byCallback.emplace(std::move(detection)); });
  std::optional<Outcome> awaited;
  asio::co_spawn(loop, detect(demoTarget(demo.port()), quick()), [&](std::exception_ptr failure, Outcome outcome) {
    EXPECT_FALSE(failure);
    awaited = std::move(outcome);
  });
  std::future<Outcome> future = async_detect(loop, demoTarget(demo.port(), "future"), quick(), asio::use_future);
  // Nothing completes from within the call that started it.
  EXPECT_FALSE(byCallback);
  loop.run();

  ASSERT_TRUE(byCallback);
  EXPECT_EQ(reportOf(*byCallback), blocking);
  ASSERT_TRUE(awaited);
  EXPECT_EQ(reportOf(awaited->detection), blocking);
  EXPECT_EQ(awaited->target.Label, "demo");
  const Outcome fromFuture = future.get();
  EXPECT_EQ(reportOf(fromFuture.detection), blocking);
  EXPECT_EQ(fromFuture.target.Label, "future");
}

TEST(AsioDetect, AnInvalidTargetOrProtocolIsTheOutcomesErrorAndSendsNothing) {
  asio::io_context loop;
  std::vector<std::string> errors;
  const auto keep = [&](Outcome outcome) { errors.push_back(reportOf(outcome.detection)); };
  async_detect(loop, Target{.IP = "127.1", .Port = 9, .Label = ""}, quick(), keep);
  DetectOptions unknown = quick();
  unknown.Protocols = {"minecraft_udp", "quake"};
  async_detect(loop, demoTarget(9), unknown, keep);
  loop.run();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("error: invalid target: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], R"(error: unknown protocol "quake")");
}

// A server that never answers (its handshake replies held, its TCP
// connections never answered) and a time limit far beyond the test's: only
// the cancellation can end the detection, and it ends with what its
// attempts have.
TEST(AsioDetect, ACancelledDetectionEndsAtOnceAndLeavesNothingOpen) {
  DetectOptions slow;
  slow.Timeout = 60s;
  slow.Protocols = {"minecraft_udp", "minecraft_tcp"};

  asio::io_context loop;
  // The loop's own descriptors are open from its first timer on.
  asio::steady_timer first(loop, 0ms);
  first.async_wait([](boost::system::error_code) {});
  loop.run();
  loop.restart();
  const std::size_t descriptorsBefore = openDescriptors();
  // The server keeps the connections it took until it goes.
  std::optional<testing::QueryServer> silent(std::in_place, testing::QueryServer::KeepPer::Client);
  silent->hold();
  std::optional<Outcome> early, inFlight;
  {
    auto detector = Detector::Create(loop);
    ASSERT_TRUE(detector.ok());
    // One cancelled before its coroutine first runs, one while its attempts
    // wait for the server.
    asio::cancellation_signal before, during;
    detector.value().async_detect(demoTarget(silent->port(), "early"), slow,
                                  asio::bind_cancellation_slot(before.slot(), [&](Outcome o) { early = std::move(o); }));
    before.emit(asio::cancellation_type::terminal);
    detector.value().async_detect(
        demoTarget(silent->port(), "during"), slow,
        asio::bind_cancellation_slot(during.slot(), [&](Outcome o) { inFlight = std::move(o); }));
    asio::steady_timer soon(loop, 100ms);
    soon.async_wait([&](boost::system::error_code) { during.emit(asio::cancellation_type::terminal); });
    // A bound on the test, not a measure: without the cancellation the
    // detection would last a minute.
    asio::steady_timer watchdog(loop, 20s);
    watchdog.async_wait([&](boost::system::error_code error) {
      if (!error) loop.stop();
    });
    while (!(early && inFlight) && !loop.stopped()) loop.run_one();
    watchdog.cancel();
  }
  // The detector gone and its last detection ended, its shared sockets close
  // and the loop runs out of work.
  loop.run();
  silent->release();
  silent.reset();

  ASSERT_TRUE(early && inFlight);
  for (const Outcome* outcome : {&*early, &*inFlight}) {
    ASSERT_FALSE(outcome->detection.ok());
    const std::string& text = outcome->detection.error().text();
    EXPECT_EQ(text.rfind("read udp 127.0.0.1:", 0), 0u) << text;
    EXPECT_NE(text.find("operation canceled"), std::string::npos) << text;
  }
  EXPECT_EQ(inFlight->target.Label, "during");
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// Many targets at once on one detector, beside a coroutine of the test's
// own on the same loop; the detector goes before they end.
TEST(AsioDetector, ManyTargetsAtOnceOnOneLoop) {
  testing::DemoServer demo("source,minecraft_udp,minecraft_tcp", 20, 4);
  ASSERT_EQ(demo.lastPort() - demo.port(), 3);
  asio::io_context loop;
  std::vector<std::string> seen;
  std::size_t mostInFlight = 0;
  {
    auto made = Detector::Create(loop);
    ASSERT_TRUE(made.ok());
    Detector detector = std::move(made).value();
    for (uint16_t port = demo.port(); port <= demo.lastPort(); ++port) {
      detector.async_detect(demoTarget(port, std::to_string(port)), quick(), [&, port](Outcome outcome) {
        EXPECT_EQ(outcome.target.Label, std::to_string(port));
        seen.push_back(outcome.detection.ok() ? outcome.detection.value().protocol : outcome.detection.error().text());
      });
    }
    asio::co_spawn(
        loop,
        [&detector, &mostInFlight, port = demo.port()]() -> asio::awaitable<void> {
          mostInFlight = detector.InFlight();
          const Outcome outcome = co_await detector.async_detect(demoTarget(port, "awaited"), quick(), asio::use_awaitable);
          EXPECT_EQ(reportOf(outcome.detection).rfind(R"({"Protocol":"minecraft_udp")", 0), 0u);
        },
        asio::detached);
    loop.poll();
  }
  loop.run();
  EXPECT_EQ(seen, std::vector<std::string>(4, "minecraft_udp"));
  EXPECT_EQ(mostInFlight, 4u);
}

TEST(AsioDetectMany, RunsAListOnTheCallersLoopAndCanBeCancelled) {
  testing::DemoServer demo("source,minecraft_udp,minecraft_tcp", 20, 2);
  asio::io_context loop;
  ManyOptions options;
  options.Timeout = 1000ms;
  std::vector<Target> list{demoTarget(demo.port(), "a"), demoTarget(demo.lastPort(), "b"),
                           Target{.IP = "not a host", .Port = 1, .Label = "c"}};
  std::size_t next = 0;
  std::vector<std::string> outcomes;
  std::optional<Result<void>> ran;
  async_detect_many(
      loop, [&]() -> std::optional<Target> { return next < list.size() ? std::optional(list[next++]) : std::nullopt; },
      [&](Outcome&& outcome) {
        outcomes.push_back(outcome.target.Label + " " +
                           (outcome.detection.ok() ? outcome.detection.value().protocol : "failed"));
      },
      options, [&](Result<void> result) { ran.emplace(std::move(result)); });
  loop.run();
  ASSERT_TRUE(ran && ran->ok());
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a minecraft_udp", "b minecraft_udp", "c failed"}));

  // Cancelled before its first target ends: nothing more is handed on.
  testing::QueryServer silent(testing::QueryServer::KeepPer::Client);
  silent.hold();
  options.Timeout = 60s;
  std::optional<Target> only = demoTarget(silent.port(), "silent");
  asio::cancellation_signal stop;
  ran.reset();
  outcomes.clear();
  async_detect_many(
      loop, [&] { return std::exchange(only, std::nullopt); },
      [&](Outcome&& outcome) { outcomes.push_back(outcome.target.Label); }, options,
      asio::bind_cancellation_slot(stop.slot(), [&](Result<void> result) { ran.emplace(std::move(result)); }));
  asio::steady_timer soon(loop, 100ms);
  soon.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  loop.restart();
  loop.run();
  silent.release();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(ran->ok());
  EXPECT_EQ(ran->error().text(), "operation canceled");
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace statprobe
