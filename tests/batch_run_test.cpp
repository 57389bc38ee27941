// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <new>

#include <map>
#include <string>
#include <vector>

#include "batch/run.h"
#include "batch/status.h"

namespace statprobe::batch {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressLine::Clock;

// Answers a target whose Label starts with "up", fails the others; takes
// every target first, then completes them last one first, so output order
// is completion order and not input order.
struct FakeEngine {
  // Labels in the order the source handed them over, so a test can tell which lines reached the
  // engine and which were dropped while reading.
  std::vector<std::string> pulled;
  ManyOptions seen;
  // Returned after the outcomes have been delivered, which lets a test combine finished targets
  // with a run that fails as a whole.
  std::optional<Error> runError;

  Result<void> operator()(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options) {
    seen = options;
    std::vector<Target> taken;
    // An empty optional ends the input. Draining the source first means that lines rejected while
    // reading are handled before the first outcome exists.
    while (auto target = next()) {
      pulled.push_back(target->Label);
      taken.push_back(std::move(*target));
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      Outcome outcome;
      outcome.target = *it;
      // rfind with position 0 can match at index 0 only, so this is a prefix test: "up2:2" passes
      // and "bad:up" does not.
      if (it->Label.rfind("up", 0) == 0) {
        Response response;
        response.Name = "n";
        outcome.detection = Detection{response, "source"};
        outcome.latency = 2ms;
      } else if (it->Label.rfind("nx", 0) == 0) {
        // The Lookup kind on a target given by name leads to kInvalidOrUnresolved, while the
        // Refused kind below leads to kSomeUnanswered.
        outcome.detection = Error("dial udp " + it->IP.text() + ":27015: lookup " + it->IP.text() + ": name or service not known",
                                  ErrorKind::Lookup);
      } else {
        outcome.detection = Error("read udp " + it->IP.text() + ":1: connection refused", ErrorKind::Refused);
      }
      done(std::move(outcome));
    }
    if (runError) return *runError;
    return {};
  }
};

// Keeps the results in memory and accepts a set number of writes. Later writes return an error and
// leave the stored text as it was.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::size_t writesBeforeFailing = SIZE_MAX) : left_(writesBeforeFailing) {}
  Result<void> write(std::string_view text) override {
    ++attempts;
    // Tested before the decrement, so the count can't wrap below zero. With 1 the first write is
    // stored and the second fails.
    if (left_ == 0) return Error("no space left on device");
    --left_;
    text_.append(text);
    return {};
  }
  std::string text_;
  int attempts = 0;

 private:
  std::size_t left_;
};

// Returns a descriptor positioned at the start of the text; the caller closes it. Writing moves
// the offset to the end, so without the seek back a reader would see an empty input. The check is
// an EXPECT because ASSERT can't be used in a function that returns a value.
int memoryFile(const std::string& text) {
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> pulled;
};

// Feeds the input to runBatch as standard input, with FakeEngine in place of the network, and
// gathers what came out. The limit on writes and the run error default to a run where neither
// fails.
Ran run(const std::string& input, Options options = {}, std::size_t writesBeforeFailing = SIZE_MAX,
        std::optional<Error> runError = std::nullopt) {
  const int in = memoryFile(input);
  StringOutput out(writesBeforeFailing);
  std::string err;
  // Progress is off and its writer does nothing, so err holds just the messages that runBatch
  // reports.
  ProgressLine progress(false, [](std::string_view) {}, Clock::now());
  RunContext context{out, [&](std::string_view text) { err.append(text); }, progress};
  context.standardInput = in;
  FakeEngine engine;
  engine.runError = runError;
  // The lambda drops the Tick, which FakeEngine doesn't take, and holds the engine by reference so
  // that the labels it pulled can be read after the run.
  const int status = runBatch(options, manyOptionsOf(options, ""),
                              [&engine](const TargetSource& next, const OutcomeSink& done, const ManyOptions& many,
                                        const Tick&) { return engine(next, done, many); },
                              context);
  ::close(in);
  return {status, out.text_, err, engine.pulled};
}

// "bad:0" comes first because it is written while the engine is still pulling. The engine took
// up1, up2, down and completes them backwards. The comment and the blank line leave no trace, and
// "  up2:2  " loses its spaces.
TEST(BatchRun, InvalidLinesAreWrittenAsReadAndResultsAsTheyComplete) {
  const Ran ran = run("# list\nup1:1\n\nbad:0\n  up2:2  \ndown:1\n");
  EXPECT_EQ(ran.out,
            "{\"Target\":\"bad:0\",\"Error\":\"invalid target: port \\\"0\\\" is not a decimal number from 1 to "
            "65535\",\"ErrorKind\":\"invalid\"}\n"
            "{\"Target\":\"down:1\",\"Error\":\"read udp down:1: connection refused\",\"ErrorKind\":\"refused\"}\n"
            "{\"Target\":\"up2:2\",\"Protocol\":\"source\",\"Name\":\"n\",\"Players\":{\"Current\":0,\"Max\":0,"
            "\"Names\":null},\"Raw\":null,\"MOTD\":null,\"Version\":null,\"Latency\":2}\n"
            "{\"Target\":\"up1:1\",\"Protocol\":\"source\",\"Name\":\"n\",\"Players\":{\"Current\":0,\"Max\":0,"
            "\"Names\":null},\"Raw\":null,\"MOTD\":null,\"Version\":null,\"Latency\":2}\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.pulled, (std::vector<std::string>{"up1:1", "up2:2", "down:1"}));
}

// An empty input counts as success. The unclosed "[::1" and the line of 5000 characters must be
// refused while reading: had they reached FakeEngine, they would have been plain failures and the
// status would be kSomeUnanswered.
TEST(BatchRun, TheLargestStatusThatAppliesIsUsed) {
  const struct {
    std::string input;
    int status;
  } cases[] = {
      {"", kAllAnswered},
      {"# nothing\n\n", kAllAnswered},
      {"up:1\nup2\n", kAllAnswered},
      {"up:1\ndown:1\n", kSomeUnanswered},
      {"up:1\nnx.test\n", kInvalidOrUnresolved},
      {"down:1\n[::1\n", kInvalidOrUnresolved},
      {"down:1\n" + std::string(5000, 'x') + "\n", kInvalidOrUnresolved},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input).status, c.status) << c.input;
}

TEST(BatchRun, AnUnreadableInputIsReportedAndTheOthersAreStillRead) {
  char directory[] = "/tmp/statprobe-batch-test.XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a string
  // literal.
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string good = std::string(directory) + "/good";
  const int fd = ::open(good.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::write(fd, "up:3\n", 5), 5);
  ::close(fd);

  Options options;
  // "-" stands for standard input and is read at its place in the list. That input has no final
  // newline, yet "up:2" must count as a line of its own and not run into the next file.
  options.files = {std::string(directory) + "/missing", "-", directory, good};
  const Ran ran = run("up:1\nup:2", options);
  // The targets all answered, but an input that couldn't be read outranks that.
  EXPECT_EQ(ran.status, kInputOrOutputFailed);
  EXPECT_EQ(ran.pulled, (std::vector<std::string>{"up:1", "up:2", "up:3"}));
  EXPECT_EQ(ran.err, "cannot read \"" + std::string(directory) + "/missing\": no such file or directory\n" +
                         "cannot read \"" + std::string(directory) + "\": is a directory\n");
  ::unlink(good.c_str());
  ::rmdir(directory);
}

TEST(BatchRun, AFailedOutputIsReportedOnceAndEndsTheReading) {
  // The first "bad:0" uses up the one write allowed, then up:1 is pulled. The second "bad:0" fails
  // to be written, which ends the source before up:2. The outcome of up:1 still arrives afterwards
  // and must not cause a second message.
  const Ran ran = run("bad:0\nup:1\nbad:0\nup:2\nup:3\n", {}, 1);
  EXPECT_EQ(ran.status, kInputOrOutputFailed);
  EXPECT_EQ(ran.err, "failed to write the results: no space left on device\n");
  EXPECT_EQ(ran.out.find("\n"), ran.out.size() - 1);  // the one line written stays
  EXPECT_EQ(ran.pulled, (std::vector<std::string>{"up:1"}));
}

// Its first write finds no memory, as a huge answer's line may.
class OutOfMemoryOnce final : public Output {
 public:
  Result<void> write(std::string_view text) override {
    if (!failed_) {
      // Set before the throw, otherwise every later write would throw as well.
      failed_ = true;
      throw std::bad_alloc();
    }
    text_.append(text);
    return {};
  }
  std::string text_;

 private:
  bool failed_ = false;
};

// The exception from the write must not escape runBatch. The target counts as failed although it
// answered, and the status is kSomeUnanswered, not kInputOrOutputFailed.
TEST(BatchRun, AnAnswerWhoseLineFoundNoMemoryIsCountedFailed) {
  const int in = memoryFile("up:1\n");
  OutOfMemoryOnce out;
  std::string err;
  ProgressLine progress(false, [](std::string_view) {}, Clock::now());
  RunContext context{out, [&](std::string_view text) { err.append(text); }, progress};
  context.standardInput = in;
  FakeEngine engine;
  Options options;
  options.summary = true;
  const int status = runBatch(options, manyOptionsOf(options, ""),
                              [&engine](const TargetSource& next, const OutcomeSink& done, const ManyOptions& many,
                                        const Tick&) { return engine(next, done, many); },
                              context);
  ::close(in);
  EXPECT_EQ(status, kSomeUnanswered);
  // Compares the start of the line and leaves what follows the counts unchecked.
  EXPECT_EQ(err.rfind("statprobe-batch: 1 targets, 0 answered, 1 failed, 0 invalid, ", 0), 0u) << err;
}

// The -s figures say what the status says: "failed" are the targets that
// gave status 1, "invalid" and "unresolved" those that gave status 2.
TEST(BatchRun, TheSummaryCountsEachTargetAsItsStatusDoes) {
  // In the last case the four figures add up to the total, 1 + 1 + 1 + 2 = 5, and the status is
  // the largest one that any of the targets gave.
  const struct {
    std::string input;
    int status;
    std::string figures;
  } cases[] = {
      {"up:1\n", kAllAnswered, "1 targets, 1 answered, 0 failed, 0 invalid, 0 unresolved, "},
      {"nx.test\n", kInvalidOrUnresolved, "1 targets, 0 answered, 0 failed, 0 invalid, 1 unresolved, "},
      {"down:1\n", kSomeUnanswered, "1 targets, 0 answered, 1 failed, 0 invalid, 0 unresolved, "},
      {"up:1\nnx.test\ndown:1\nbad:0\nnx2.test:5\n", kInvalidOrUnresolved,
       "5 targets, 1 answered, 1 failed, 1 invalid, 2 unresolved, "},
  };
  for (const auto& c : cases) {
    Options options;
    options.summary = true;
    const Ran ran = run(c.input, options);
    EXPECT_EQ(ran.status, c.status) << c.input;
    EXPECT_EQ(ran.err.rfind("statprobe-batch: " + c.figures, 0), 0u) << ran.err;
  }
}

TEST(BatchRun, PrometheusProbesARepeatedTargetOnceAndCountsInvalidLines) {
  Options options;
  options.format = Format::Prometheus;
  // " x:0" and "x:0" are the same text once trimmed, so two lines give one invalid entry, just as
  // the two up:1 lines give one probe.
  const Ran ran = run("up:1\nup:1\n x:0\nx:0\ndown:1\n", options);
  EXPECT_EQ(ran.pulled, (std::vector<std::string>{"up:1", "down:1"}));
  EXPECT_EQ(ran.status, kInvalidOrUnresolved);
  // One search string for both samples also checks that they are adjacent and in this order.
  EXPECT_NE(ran.out.find("probe_success{target=\"down:1\"} 0\nprobe_success{target=\"up:1\"} 1\n"), std::string::npos);
  EXPECT_NE(ran.out.find("probe_success{target=\"x:0\"} 0\n"), std::string::npos);
  // The leading newline ties the match to the start of a line, so a mention inside another line
  // doesn't count.
  EXPECT_NE(ran.out.find("\nstatprobe_invalid_lines 1\n"), std::string::npos);
}

// FakeEngine delivers up:1 before it returns the error, so its sample must be in the output even
// though the status reports the failure.
TEST(BatchRun, ARunErrorIsReportedAndWhatCompletedIsStillWritten) {
  Options options;
  options.format = Format::Prometheus;
  const Ran ran = run("up:1\n", options, SIZE_MAX, Error("cannot set up the resolver: bad server"));
  EXPECT_EQ(ran.status, kInputOrOutputFailed);
  EXPECT_EQ(ran.err, "cannot set up the resolver: bad server\n");
  EXPECT_NE(ran.out.find("probe_success{target=\"up:1\"} 1\n"), std::string::npos);
}

TEST(BatchRun, TheEngineGetsTheCommandLinesSettings) {
  Options options;
  options.timeoutMillis = 250;
  options.parallel = 7;
  // The DNS server comes from the second argument, not from the options. FinishEarly and LookupSrv
  // are expected on without being set here.
  const ManyOptions many = manyOptionsOf(options, "127.0.0.1:5353");
  EXPECT_EQ(many.Timeout, 250ms);
  EXPECT_EQ(many.Parallel, 7u);
  EXPECT_EQ(many.DnsServer, "127.0.0.1:5353");
  EXPECT_TRUE(many.FinishEarly);
  EXPECT_TRUE(many.LookupSrv);
}

TEST(BatchStatus, OnlyTheLookupOfTheTargetsOwnNameCountsAsUnresolved) {
  const Target name{"mc.test", 0, "mc.test"};
  EXPECT_TRUE(nameDidNotResolve(name, Error("lookup mc.test: no such host", ErrorKind::Lookup)));
  EXPECT_TRUE(nameDidNotResolve(name, Error("dial tcp mc.test:25565: lookup mc.test: i/o timeout", ErrorKind::Lookup)));
  EXPECT_FALSE(nameDidNotResolve(name, Error("read udp 127.0.0.1:25565: connection refused", ErrorKind::Refused)));
  // The kind alone decides now: a text that names a lookup, with another kind, is not one.
  EXPECT_FALSE(nameDidNotResolve(name, Error("dial tcp mc.test:25565: lookup mc.test.other: no such host")));
  // A bracketed address is not a name, so even an error of kind Lookup doesn't make it unresolved.
  EXPECT_FALSE(nameDidNotResolve(Target{"[::1]", 1, "[::1]:1"}, Error("lookup [::1]: x", ErrorKind::Lookup)));
}

TEST(BatchProgress, TheLineSaysDoneOfReadAnsweredFailedAndRate) {
  Counts counts;
  counts.read = 40;
  counts.answered = 10;
  counts.failed = 2;
  // Done is answered plus failed, 10 + 2 = 12, and 12 in 4 seconds gives 3.0/s. With no time
  // elapsed the rate reads 0.0.
  EXPECT_EQ(progressText(counts, 4s), "12/40 done, 10 answered, 2 failed, 3.0/s");
  EXPECT_EQ(progressText(Counts{}, 0s), "0/0 done, 0 answered, 0 failed, 0.0/s");
}

TEST(BatchProgress, RedrawnAtMostTenTimesASecondAndClearedAtTheEnd) {
  // Times are passed in by hand, so the test needs no sleeping and doesn't depend on the machine's
  // speed.
  const auto start = Clock::time_point{} + 1h;
  std::vector<std::string> written;
  ProgressLine line(true, [&](std::string_view text) { written.emplace_back(text); }, start);
  Counts counts;
  counts.read = 1;
  line.update(counts, start + 50ms);
  EXPECT_TRUE(written.empty());
  // 100 ms after the start the first line is drawn. 150 and 199 fall within 100 ms of it and are
  // skipped; 200 is drawn again.
  line.update(counts, start + 100ms);
  line.update(counts, start + 150ms);
  line.update(counts, start + 199ms);
  counts.answered = 1;
  line.update(counts, start + 200ms);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], "\r0/1 done, 0 answered, 0 failed, 0.0/s\x1b[K");
  // One done in 0.2 seconds is 5.0/s. "\r" goes back to the first column and "\x1b[K" erases to
  // the end of the line, so a shorter text leaves no remains.
  EXPECT_EQ(written[1], "\r1/1 done, 1 answered, 0 failed, 5.0/s\x1b[K");
  line.clear();
  // The line is already gone, so a second clear writes nothing.
  line.clear();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2], "\r\x1b[K");

  std::vector<std::string> none;
  ProgressLine off(false, [&](std::string_view text) { none.emplace_back(text); }, start);
  off.update(counts, start + 1s);
  off.clear();
  EXPECT_TRUE(none.empty());
}

// The line goes to a terminal only, and never while the results go to a
// pipe or a socket: a program reading them mostly writes to that terminal.
TEST(BatchProgress, DrawnOnATerminalUnlessTheOutputIsAPipeOrASocketOrWhenForced) {
  int controller = -1, terminal = -1;  // the pty's two sides; the program has the terminal's
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  int pipeEnds[2], sockets[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  // A memfd counts as a regular file, so no file on disk is needed.
  const int file = ::memfd_create("results", MFD_CLOEXEC);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const struct {
    const char* out;
    int output;
    bool drawn;
  } cases[] = {
      {"the same terminal", terminal, true}, {"a regular file", file, true}, {"/dev/null", null, true},
      {"a pipe", pipeEnds[1], false},       {"a socket", sockets[0], false}, {"a closed descriptor", 1000, false},
  };
  for (const auto& c : cases) {
    // The second argument is where the results go and the third is standard error. A descriptor
    // that isn't open, 1000 here, gives no line unless forced.
    EXPECT_EQ(drawsProgress(false, c.output, terminal), c.drawn) << c.out;
    // Standard error no terminal: no line, whatever the output.
    EXPECT_FALSE(drawsProgress(false, c.output, file)) << c.out;
    EXPECT_FALSE(drawsProgress(false, c.output, pipeEnds[1])) << c.out;
    // -progress: a line in every case.
    EXPECT_TRUE(drawsProgress(true, c.output, pipeEnds[1])) << c.out;
  }
  for (const int fd : {controller, terminal, pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], file, null}) ::close(fd);
}

}  // namespace
}  // namespace statprobe::batch
