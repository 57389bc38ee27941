// SPDX-License-Identifier: MIT
// statprobe-batch under load and as a long sweep runs it: a reader of the
// results that does not keep up, a producer that pauses, too few
// descriptors or too little memory, several threads, shards, pacing,
// retries, and a stop by signal. Every server is on loopback; what a test
// checks is the answers and the bytes, never how fast they came.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/threads.h"
#include "batch_support.h"
#include "support/dns_server.h"
#include "support/hostile_scripts.h"
#include "support/hostile_server.h"
#include "support/process.h"


namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBatch = STATPROBE_BATCH_BINARY;
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The sanitizers cannot run short of memory (see the hostile tests); short
// of descriptors they can, without the vptr check, which the sanitizer
// build leaves out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string at(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string listOf(uint16_t first, uint16_t last, int rounds = 1) {
  std::string list;
  for (int round = 0; round < rounds; ++round) {
    for (uint32_t port = first; port <= last; ++port) list += at(static_cast<uint16_t>(port)) + "\n";
  }
  return list;
}

struct Line {
  std::string target;
  std::string answer;  // the protocol, or "error: " and the message
};

// Every line of the output, which must each be one whole JSON object.
std::vector<Line> linesOf(const std::string& out) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a line cut short: " << out.substr(start, 200);
    if (end == std::string::npos) break;
    boost::system::error_code error;
    const auto value = boost::json::parse(std::string_view(out).substr(start, end - start), error);
    EXPECT_FALSE(error) << out.substr(start, std::min<std::size_t>(200, end - start));
    if (!error && value.is_object()) {
      const auto& object = value.as_object();
      Line line{std::string(object.at("Target").as_string()), ""};
      line.answer = object.contains("Protocol") ? std::string(object.at("Protocol").as_string())
                                                : "error: " + std::string(object.at("Error").as_string());
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  return lines;
}

// How many lines have each answer.
std::map<std::string, int> answersOf(const std::vector<Line>& lines) {
  std::map<std::string, int> answers;
  for (const Line& line : lines) ++answers[line.answer];
  return answers;
}

ProgramSetup fed(const std::string& input, std::chrono::milliseconds limit = 60s) {
  ProgramSetup setup;
  setup.environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  setup.input = input;
  setup.limit = limit;
  return setup;
}

// ---- the loop never stalls ------------------------------------------------------

TEST(BatchLoad, AReaderThatDoesNotKeepUpCostsNoAnswer) {
  // Before, a write into a full pipe held the loop, and the replies that
  // came meanwhile were time-outs.
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 60, 1000);
  ProgramSetup setup = fed(listOf(fleet.port(), fleet.lastPort(), 2));
  setup.holdOutput = 1500ms;
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "250", "-parallel", "2000"}, setup);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(answersOf(linesOf(run.out)), (std::map<std::string, int>{{"minecraft_udp", 2000}}));
}

TEST(BatchLoad, AProducerThatPausesCostsNoAnswer) {
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 60, 1000);
  const std::string list = listOf(fleet.port(), fleet.lastPort(), 2);
  ProgramSetup setup = fed(list);
  setup.pauseInputAt = list.size() / 2;
  setup.inputPause = 1500ms;
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "250", "-parallel", "2000"}, setup);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(answersOf(linesOf(run.out)), (std::map<std::string, int>{{"minecraft_udp", 2000}}));
}

// ---- the machine's limits ---------------------------------------------------------

// Ten targets of three kinds: every one has its true answer or its own error.
struct Mixed {
  DemoServer all{"source,minecraft_udp,minecraft_tcp", 60, 4};
  DemoServer source{"source", 60, 3};
  std::vector<uint16_t> closed{freePort(), freePort(), freePort()};

  std::string list() const {
    std::string text = listOf(all.port(), all.lastPort()) + listOf(source.port(), source.lastPort());
    for (const uint16_t port : closed) text += at(port) + "\n";
    return text;
  }
  void expectTrue(const std::vector<Line>& lines) const {
    ASSERT_EQ(lines.size(), 10u);
    for (const Line& line : lines) {
      const uint16_t port = static_cast<uint16_t>(std::stoi(line.target.substr(line.target.rfind(':') + 1)));
      if (port >= all.port() && port <= all.lastPort()) {
        EXPECT_EQ(line.answer, "minecraft_udp") << line.target;
      } else if (port >= source.port() && port <= source.lastPort()) {
        EXPECT_EQ(line.answer, "source") << line.target;
      } else {
        EXPECT_EQ(line.answer, "error: read udp " + line.target + ": connection refused");
      }
    }
  }
};

TEST(BatchLimits, FewDescriptorsGiveEveryTargetItsAnswer) {
  // Eight is the least a run needs: the three standard ones, the loop's
  // three, the shared UDP socket and one TCP attempt.
  Mixed servers;
  for (const int limit : {8, 9, 10, 11, 12, 14, 16, 24, 32, 64}) {
    SCOPED_TRACE(limit);
    const std::string nofile = "--nofile=" + std::to_string(limit);
    const ProgramRun run =
        runProgram(kPrlimit, {"prlimit", nofile, kBatch, "-timeout", "300", "-parallel", "10"}, fed(servers.list()));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    servers.expectTrue(linesOf(run.out));
  }
}

TEST(BatchLimits, EightDescriptorsAreEnoughWithTheListInAFile) {
  // The file takes standard input's number: before, it held the eighth
  // descriptor, and the one TCP attempt found none (status 4).
  Mixed servers;
  const std::string file = "/tmp/statprobe-nofile-" + std::to_string(::getpid());
  {
    const ProgramRun wrote = runProgram("/bin/sh", {"sh", "-c", "cat > '" + file + "'"}, fed(servers.list()));
    ASSERT_EQ(wrote.status, 0);
  }
  const ProgramRun run =
      runProgram(kPrlimit, {"prlimit", "--nofile=8", kBatch, "-timeout", "300", "-parallel", "10", file}, fed(""));
  ::unlink(file.c_str());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  servers.expectTrue(linesOf(run.out));
}

TEST(BatchLimits, ASignalEndsARunShortOfMemory) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  // Silent servers keep the run going while memory is short; before, a
  // loop could wait for ever and the signal did nothing.
  std::vector<std::unique_ptr<SilentUdpServer>> silent;
  std::string list;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<SilentUdpServer>());
    for (int round = 0; round < 20; ++round) list += at(silent.back()->port()) + "\n";
  }
  for (const char* threads : {"1", "4"}) {
    for (const int megabytes : {10, 12, 16}) {
      SCOPED_TRACE(std::string(threads) + " threads, " + std::to_string(megabytes) + " MB");
      ProgramSetup setup = fed(list, 15s);
      setup.signal = SIGTERM;
      setup.signalAfter = 500ms;
      const std::string as = "--as=" + std::to_string(megabytes * 1'000'000);
      const ProgramRun run =
          runProgram(kPrlimit, {"prlimit", as, kBatch, "-threads", threads, "-timeout", "5000"}, setup);
      EXPECT_TRUE(run.status == 143 || run.status == 4) << run.status << " " << run.err;
      linesOf(run.out);  // every one whole
    }
  }
}

TEST(BatchLimits, TooLittleMemoryIsOneTargetsOwnErrorCountedInTheStatus) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  // Among the others, a server whose 8.3 MB split reply makes a report of
  // about 100 MB: it answers or runs out of memory, alone.
  Mixed servers;
  HostileServer huge(hugeSplitName());
  const std::string list = servers.list() + at(huge.port()) + "\n";
  for (const char* format : {"json", "prometheus"}) {
    SCOPED_TRACE(format);
    const ProgramRun run = runProgram(
        kPrlimit, {"prlimit", "--as=100000000", kBatch, "-timeout", "1000", "-format", format}, fed(list));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    if (std::string(format) == "json") {
      auto lines = linesOf(run.out);
      ASSERT_EQ(lines.size(), 11u);
      const auto hostile = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.target == at(huge.port()); });
      ASSERT_NE(hostile, lines.end());
      EXPECT_TRUE(hostile->answer == "source" || hostile->answer == "error: out of memory") << hostile->answer;
      lines.erase(hostile);
      servers.expectTrue(lines);
    } else {
      EXPECT_NE(run.out.find("probe_success{target=\"" + at(servers.all.port()) + "\"} 1\n"), std::string::npos);
      EXPECT_NE(run.out.find("probe_success{target=\"" + at(servers.closed.back()) + "\"} 0\n"), std::string::npos);
      EXPECT_NE(run.out.find("\nstatprobe_invalid_lines 0\n"), std::string::npos) << "the text is whole";
    }
  }
}

TEST(BatchLimits, UnderAnyMemoryLimitOnAnyLoopsARunEndsWithAStatusAndWholeLines) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
  // Limits from where the run cannot start to where it answers all: with
  // several loops these ended in std::terminate, or hung on one.
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 90, 200);
  const std::string list = listOf(fleet.port(), fleet.lastPort(), 2);
  for (const char* threads : {"1", "2", "4"}) {
    for (const int megabytes : {9, 10, 11, 12, 14, 16, 20, 32}) {
      SCOPED_TRACE(std::string(threads) + " threads, " + std::to_string(megabytes) + " MB");
      const std::string as = "--as=" + std::to_string(megabytes * 1'000'000);
      const ProgramRun run =
          runProgram(kPrlimit, {"prlimit", as, kBatch, "-threads", threads, "-timeout", "500"}, fed(list, 30s));
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 4) << run.status << " " << run.err;
      if (run.status == 4) {
        // Short of memory: for a buffer, or for a loop thread's stack, which
        // pthread_create reports as EAGAIN.
        EXPECT_TRUE(run.err.find("out of memory") != std::string::npos ||
                    run.err.find("cannot start a thread: resource temporarily unavailable") != std::string::npos)
            << run.err;
      }
      const auto lines = linesOf(run.out);
      if (run.status != 4) {
        EXPECT_EQ(lines.size(), 400u);
      }
    }
  }
}

// ---- the hold on new targets ----------------------------------------------------

TEST(BatchHold, NoTargetStartsWhileMoreThanAMebibyteOfResultsWaits) {
  // Results of 64 KiB each (their labels) for a writer that does not take
  // them: past 1 MiB waiting the loops start nothing, so the reader stops
  // at the queue's room; without the hold every target would be read.
  constexpr int kTargets = 1200;
  DemoServer demo("minecraft_udp", 60);
  std::atomic<int> read{0};
  const TargetSource next = [&]() -> std::optional<Target> {
    const int number = read.fetch_add(1);
    if (number >= kTargets) return std::nullopt;
    return Target{"127.0.0.1", demo.port(), std::string(64 * 1024, 'a') + std::to_string(number)};
  };
  bool first = true;
  int readWhileHeld = 0;
  const OutcomeSink done = [&](Outcome&&) {
    if (!first) return;
    first = false;
    // Waits for the reader to pass the room it would have with the hold,
    // or for long enough that it plainly will not.
    for (int wait = 0; wait < 300 && read.load() < kTargets; ++wait) std::this_thread::sleep_for(10ms);
    readWhileHeld = read.load();
  };
  ManyOptions options;
  options.Timeout = 1000ms;
  options.Parallel = 4;
  options.Protocols = {"minecraft_udp"};
  std::atomic<int> stop{0};
  std::atomic<bool> enough{false};
  const auto ran = batch::detectOnThreads(next, done, options, [] {},
                                          batch::ThreadSettings{.threads = 2, .stop = &stop, .enough = &enough});
  EXPECT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_LT(readWhileHeld, 600);
  EXPECT_GT(read.load(), kTargets) << "every target was read in the end";
}

// ---- threads, shards, pacing, retries ----------------------------------------------

TEST(BatchSweep, EightThreadsWriteWholeLinesAndTheAnswersOfOne) {
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 90, 1000);
  const std::string list = listOf(fleet.port(), fleet.lastPort(), 10);  // 10,000 lines
  std::map<std::string, int> answers[2];
  int slot = 0;
  for (const char* threads : {"1", "8"}) {
    const ProgramRun run = runProgram(
        kBatch, {"statprobe-batch", "-timeout", "1000", "-parallel", "1000", "-threads", threads}, fed(list, 90s));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = linesOf(run.out);
    EXPECT_EQ(lines.size(), 10'000u);
    answers[slot++] = answersOf(lines);
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[1], (std::map<std::string, int>{{"minecraft_udp", 10'000}}));
}

TEST(BatchSweep, ShardsSplitAListIntoDisjointPartsThatMakeTheWhole) {
  std::string list;
  for (int i = 0; i < 200; ++i) list += "shard" + std::to_string(i) + ".test:0\n";  // invalid: no traffic
  std::set<std::string> whole;
  std::size_t total = 0;
  for (int shard = 0; shard < 4; ++shard) {
    const ProgramRun run =
        runProgram(kBatch, {"statprobe-batch", "-shard", std::to_string(shard) + "/4"}, fed(list));
    EXPECT_EQ(run.status, 2);
    const auto lines = linesOf(run.out);
    EXPECT_GT(lines.size(), 20u) << "shard " << shard << " is far from a quarter";
    total += lines.size();
    for (const Line& line : lines) whole.insert(line.target);
  }
  EXPECT_EQ(total, 200u) << "a target in two shards";
  EXPECT_EQ(whole.size(), 200u) << "a target in none";
}

TEST(BatchSweep, APacedRunStartsNoFasterThanItsRate) {
  // Silent servers record when each target's first datagram came.
  constexpr int kTargets = 30;
  constexpr int kRate = 20;
  std::vector<std::unique_ptr<SilentUdpServer>> silent;
  std::string list;
  for (int i = 0; i < kTargets; ++i) {
    silent.push_back(std::make_unique<SilentUdpServer>());
    list += at(silent.back()->port()) + "\n";
  }
  const ProgramRun run =
      runProgram(kBatch, {"statprobe-batch", "-timeout", "50", "-rate", std::to_string(kRate)}, fed(list));
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::chrono::system_clock::time_point> firsts;
  for (const auto& server : silent) {
    if (auto first = server->firstArrival()) firsts.push_back(*first);
  }
  ASSERT_EQ(firsts.size(), static_cast<std::size_t>(kTargets));
  std::sort(firsts.begin(), firsts.end());
  // Spread evenly: never more than the rate within a second, and the whole
  // list takes its share of seconds.
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const auto window = std::count_if(firsts.begin() + static_cast<long>(i), firsts.end(),
                                      [&](auto at) { return at - firsts[i] < 1s; });
    EXPECT_LE(window, kRate + 1) << "a burst from start " << i;
  }
  EXPECT_GE(firsts.back() - firsts.front(), std::chrono::milliseconds(1000 * (kTargets - 1) / kRate * 9 / 10));
}

TEST(BatchSweep, ARetryAnswersAServerThatLostTheFirstRequest) {
  HostileServer lossy(lossySource());
  const ProgramRun once = runProgram(kBatch, {"statprobe-batch", "-timeout", "200"}, fed(at(lossy.port()) + "\n"));
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(linesOf(once.out).at(0).answer, "error: read udp " + at(lossy.port()) + ": i/o timeout");
  HostileServer lossyAgain(lossySource());
  const ProgramRun retried = runProgram(kBatch, {"statprobe-batch", "-timeout", "200", "-retries", "1"},
                                        fed(at(lossyAgain.port()) + "\n"));
  EXPECT_EQ(retried.status, 0) << retried.out;
  EXPECT_EQ(linesOf(retried.out).at(0).answer, "source");
}

// ---- a stop by signal, the progress line, the summary -------------------------------

TEST(BatchStop, AnInterruptFinishesTheLineInProgressAndWritesNoMore) {
  // Status replies of about 12 KB, which come once the silent UDP attempts
  // have timed out: the writer waits inside a line when the pipe fills, and
  // the signal comes meanwhile.
  DemoServer fleet("minecraft_tcp", 60, 300);
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal);
    ProgramSetup setup = fed(listOf(fleet.port(), fleet.lastPort()));
    setup.holdOutput = 1500ms;
    setup.signal = signal;
    setup.signalAfter = 800ms;
    const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "200"}, setup);
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_EQ(run.signal, 0);
    const auto lines = linesOf(run.out);  // every one whole
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LE(lines.size(), 300u);
  }
}

TEST(BatchStop, OnATerminateEveryResultThatCompletedIsWritten) {
  // Answers that all come within the first moments (well under a second,
  // a few seconds under the sanitizers), read only after the signal: each
  // was finished before it, and each is written.
  DemoServer fleet("minecraft_udp", 60, 300);
  ProgramSetup setup = fed(listOf(fleet.port(), fleet.lastPort()));
  setup.holdOutput = 5000ms;
  setup.signal = SIGTERM;
  setup.signalAfter = 4000ms;
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "200"}, setup);
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_EQ(answersOf(linesOf(run.out)), (std::map<std::string, int>{{"minecraft_udp", 300}}));
}

TEST(BatchStop, AFailedWriteStartsNoFurtherTarget) {
  // One at a time: the first answers, its line fails, and the silent
  // targets after it must see no datagram (the queue held them already).
  DemoServer demo;
  std::vector<std::unique_ptr<SilentUdpServer>> silent;
  std::string list = at(demo.port()) + "\n";
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<SilentUdpServer>());
    list += at(silent.back()->port()) + "\n";
  }
  ProgramSetup setup = fed(list);
  setup.out = StandardOutput::DevFull;
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "300", "-parallel", "1"}, setup);
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "failed to write the results: no space left on device\n");
  int reached = 0;
  for (const auto& server : silent) reached += server->firstArrival().has_value() ? 1 : 0;
  EXPECT_LE(reached, 1) << "only the one that may have started before the line was written";
}

TEST(BatchStop, AnInterruptedPrometheusRunWritesNothing) {
  SilentUdpServer silent;
  ProgramSetup setup = fed(at(silent.port()) + "\n");
  setup.signal = SIGINT;
  setup.signalAfter = 300ms;
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-timeout", "5000", "-format", "prometheus"}, setup);
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.out, "");
}

// The pty's output with the progress line's draws and clears taken out.
std::string withoutProgress(const std::string& pty) {
  std::string text;
  for (std::size_t i = 0; i < pty.size(); ++i) {
    if (pty.compare(i, 2, "\r\n") == 0) {
      text += '\n';
      ++i;
    } else if (pty[i] == '\r') {
      // A draw or a clear runs to its "\x1b[K".
      const std::size_t end = pty.find("\x1b[K", i);
      if (end == std::string::npos) break;
      i = end + 2;
    } else {
      text += pty[i];
    }
  }
  return text;
}

TEST(BatchProgress, OnTheResultsTerminalTheLineNeverEntersAResult) {
  if (!haveTool("script")) GTEST_SKIP() << "script is not installed";
  DemoServer demo;
  SilentUdpServer quiet;
  std::string list;
  for (int i = 0; i < 20; ++i) list += at(demo.port()) + "\n";
  list += at(quiet.port()) + "\n";
  const std::string file = "/tmp/statprobe-progress-" + std::to_string(::getpid());
  {
    const ProgramRun wrote = runProgram("/bin/sh", {"sh", "-c", "cat > '" + file + "'"}, fed(list));
    ASSERT_EQ(wrote.status, 0);
  }
  // Results and progress both on the pty.
  const FedRun shared = runFed(toolPath("script"), {"script", "-qfec", "'" + kBatch + "' -timeout 400 '" + file + "'", "/dev/null"}, "");
  EXPECT_EQ(shared.status, 1) << shared.out;
  EXPECT_NE(shared.out.find("done"), std::string::npos) << "the line was drawn";
  EXPECT_EQ(answersOf(linesOf(withoutProgress(shared.out))),
            (std::map<std::string, int>{{"minecraft_udp", 20}, {"error: read udp " + at(quiet.port()) + ": i/o timeout", 1}}));
  // Stopped by SIGINT: the line is gone at the end, and the status says so.
  const FedRun stopped =
      runFed(toolPath("script"),
             {"script", "-qfec", "timeout --preserve-status -s INT 0.5 '" + kBatch + "' -timeout 3000 '" + file + "' >/dev/null; echo status $?",
              "/dev/null"},
             "");
  const std::size_t status = stopped.out.rfind("status 130");
  ASSERT_NE(status, std::string::npos) << stopped.out;
  const std::string before = stopped.out.substr(0, status);
  EXPECT_TRUE(before.empty() || before.size() >= 4) << before;
  EXPECT_EQ(before.substr(before.size() - 4), "\r\x1b[K") << "the progress line is cleared";
  ::unlink(file.c_str());
}

TEST(BatchSummary, TheSummarySaysWhatTheRunDid) {
  DemoServer demo;
  const uint16_t closed = freePort();
  const ProgramRun run = runProgram(kBatch, {"statprobe-batch", "-s", "-timeout", "300"},
                                    fed(at(demo.port()) + "\n" + at(closed) + "\nbad:0\n"));
  EXPECT_EQ(run.status, 2);
  ASSERT_EQ(run.err.rfind("statprobe-batch: 3 targets, 1 answered, 1 failed, 1 invalid, ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
  EXPECT_NE(run.err.find(" s, "), std::string::npos);
  EXPECT_EQ(run.err.substr(run.err.size() - 3), "/s\n");
}

}  // namespace
}  // namespace statprobe::testing
