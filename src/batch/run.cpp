// SPDX-License-Identifier: MIT
#include "batch/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "batch/status.h"
#include "batch/targets.h"
#include "internal/text.h"

namespace statprobe::batch {
namespace {

// The inputs one after the other, each opened only when its turn comes.
class Inputs {
 public:
  Inputs(const std::vector<std::string>& names, int standardInput, std::function<bool()> stopping)
      : names_(names.empty() ? std::vector<std::string>{"-"} : names),
        standardInput_(standardInput),
        stopping_(std::move(stopping)) {}
  ~Inputs() { closeCurrent(); }
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // The next line of any input; a message for every input that cannot be
  // opened or read, after which the next input is taken.
  std::optional<Line> next(const std::function<void(std::string)>& failed) {
    Line line;
    while (true) {
      if (!reader_) {
        if (nextName_ == names_.size()) return std::nullopt;
        if (!open(names_[nextName_++], failed)) continue;
      }
      switch (reader_->next(line)) {
        case LineReader::Status::Line:
          return line;
        case LineReader::Status::Failed:
          failed("cannot read " + shownName() + ": " + systemReason(reader_->errorNumber()));
          [[fallthrough]];
        case LineReader::Status::End:
          closeCurrent();
      }
    }
  }

 private:
  bool open(const std::string& name, const std::function<void(std::string)>& failed) {
    current_ = name;
    if (name == "-") {
      fd_ = standardInput_;
      owned_ = false;
    } else {
      fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) {
        failed("cannot read " + shownName() + ": " + systemReason(errno));
        return false;
      }
      owned_ = true;
      if (!readsStandardInput() && fd_ != standardInput_ && ::dup3(fd_, standardInput_, O_CLOEXEC) >= 0) {
        // Standard input is not read: the file takes its number, so that a
        // run short of descriptors has the one it would hold for a target.
        // It stays open there at the end, so no socket takes that number.
        ::close(fd_);
        fd_ = standardInput_;
        owned_ = false;
      }
    }
    reader_ = std::make_unique<LineReader>(fd_, stopping_);
    return true;
  }
  void closeCurrent() {
    reader_.reset();
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  bool readsStandardInput() const { return std::find(names_.begin(), names_.end(), "-") != names_.end(); }
  std::string shownName() const { return current_ == "-" ? "standard input" : quote(current_); }

  std::vector<std::string> names_;
  int standardInput_;
  std::function<bool()> stopping_;
  std::size_t nextName_ = 0;
  std::string current_;
  int fd_ = -1;
  bool owned_ = false;
  std::unique_ptr<LineReader> reader_;
};

// Everything a run keeps, under one lock: the engine takes targets on one
// thread and hands outcomes back on another.
class Run {
 public:
  Run(const Options& options, RunContext& context)
      : options_(options),
        context_(context),
        inputs_(options.files, context.standardInput,
                [&context] {
                  return context.enough.load() || (context.stopSignal != nullptr && context.stopSignal->load() != 0);
                }),
        started_(context.now()) {
    if (options.format == Format::Prometheus) prometheus_.emplace(options.attempts);
    counts_.moreToRead = true;
  }

  std::optional<Target> next() {
    const std::lock_guard hold(lock_);
    while (!outputFailed_ && !stopped()) {
      auto line = readLine();
      if (!line) {
        counts_.moreToRead = false;
        return std::nullopt;
      }
      if (stopped()) break;
      LineKind kind = classifyLine(*line);
      if (std::holds_alternative<Skipped>(kind)) continue;
      if (auto* invalid = std::get_if<Invalid>(&kind)) {
        if (!inShard(invalid->target) || repeated(invalid->target)) continue;
        takeInvalid(*invalid);
        continue;
      }
      Target& target = std::get<Target>(kind);
      if (!inShard(target.Label) || repeated(target.Label)) continue;
      if (auto refused = gameRefusal(target)) {
        takeInvalid(Invalid{target.Label, std::move(*refused)});
        continue;
      }
      ++counts_.read;
      context_.progress.update(counts_, context_.now());
      return std::move(target);
    }
    return std::nullopt;
  }

  void done(Outcome&& outcome) {
    const std::lock_guard hold(lock_);
    // After a stop too: a result that completed before it is written.
    if (outputFailed_) return;
    bool outOfMemory = false;
    try {
      if (prometheus_) {
        check(prometheus_->add(outcome));
      } else {
        const FaviconEdit favicon = applyFavicons(outcome);
        clearForResult();
        auto written = writeJsonLine(context_.out, std::move(outcome), outOfMemory, favicon, lineBuffer());
        check(written.ok() ? written : Result<void>(failedWrite(written.error())));
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
    if (outOfMemory) outcome.detection = Error::Local("out of memory");
    const ExitStatus said = status_.outcome(outcome);
    ++(said == kAllAnswered ? counts_.answered : counts_.failed);
    if (said == kInvalidOrUnresolved) ++counts_.unresolved;
    context_.progress.update(counts_, context_.now());
  }

  // Empty when there is no memory for it: the line then tries its own.
  std::span<char> lineBuffer() {
    if (!lineBuffer_) lineBuffer_.reset(new (std::nothrow) char[kLineBuffer]);
    if (!lineBuffer_) return {};
    return {lineBuffer_.get(), kLineBuffer};
  }

  void tick() {
    const std::lock_guard hold(lock_);
    if (!stopped()) context_.progress.update(counts_, context_.now());
  }

  // After the engine: its error, the Prometheus text, the summary.
  int finish(const Result<void>& ran) {
    const std::lock_guard hold(lock_);
    if (!ran.ok() && !stopped()) {
      status_.raise(kInputOrOutputFailed);
      say(ran.error().text());
    }
    // A stopped run writes no half of the text: none of it.
    if (prometheus_ && !outputFailed_ && !stopped()) check(prometheus_->finish(context_.out));
    context_.progress.clear();
    if (options_.summary) {
      context_.message("statprobe-batch: " + summaryText(counts_, context_.now() - started_) + "\n");
    }
    if (stopped()) return 128 + context_.stopSignal->load();
    return status_.code();
  }

 private:
  bool stopped() const { return context_.stopSignal != nullptr && context_.stopSignal->load() != 0; }

  std::optional<Line> readLine() {
    try {
      return inputs_.next([&](std::string message) {
        status_.raise(kInputOrOutputFailed);
        say(std::move(message));
      });
    } catch (const std::bad_alloc&) {
      // A line that cannot be held is lost; the run says so once and goes on.
      status_.raise(kSomeUnanswered);
      ++counts_.failed;
      return Line{};
    }
  }

  // Why a target's game (its line's, else -game) cannot be asked: unknown,
  // unavailable, or no port to find its query port from.
  std::optional<std::string> gameRefusal(const Target& target) const {
    const std::string& name = target.Game.empty() ? options_.game : target.Game;
    if (name.empty()) return std::nullopt;
    if (context_.games == nullptr) return cli::invalidTarget(context_.gamesError);
    auto game = context_.games->Usable(name);
    if (!game.ok()) return cli::invalidTarget(game.error().text());
    auto ports = game.value()->QueryPorts(target.Port);
    if (!ports.ok()) return cli::invalidTarget(ports.error().text());
    return std::nullopt;
  }

  // -favicons on an answer. A failure (an icon not written, no memory) is
  // the target's own error, which its line then says.
  FaviconEdit applyFavicons(Outcome& outcome) {
    if (context_.favicons == nullptr || !outcome.detection.ok()) return {};
    try {
      auto applied = context_.favicons->apply(outcome.detection.value());
      if (applied.ok()) return std::move(applied).value();
      outcome.detection = applied.error();
    } catch (const std::bad_alloc&) {
      outcome.detection = Error::Local("out of memory");
    }
    return {};
  }

  bool inShard(const std::string& text) const {
    return options_.shard.count == 1 || shardOf(text, options_.shard.count) == options_.shard.index;
  }

  // A target text is a series of its own in the exposition format, once.
  bool repeated(const std::string& target) { return prometheus_ && prometheus_->seen(target); }

  void takeInvalid(const Invalid& invalid) {
    ++counts_.read;
    ++counts_.failed;
    ++counts_.invalid;
    status_.raise(kInvalidOrUnresolved);
    if (prometheus_) {
      check(prometheus_->addInvalid(invalid.target));
    } else {
      clearForResult();
      write(jsonInvalidLine(invalid.target, invalid.why));
    }
    context_.progress.update(counts_, context_.now());
  }

  void clearForResult() {
    if (context_.progressSharesOutput) context_.progress.clear();
  }

  void say(std::string message) {
    context_.progress.clear();
    context_.message(message + "\n");
  }

  // After the first failure nothing more is written, nor read.
  void check(const Result<void>& written) {
    if (written.ok() || outputFailed_) return;
    outputFailed_ = true;
    context_.halt = true;
    status_.raise(kInputOrOutputFailed);
    say(written.error().text());
  }

  void write(std::string_view text) {
    auto written = context_.out.write(text);
    check(written.ok() ? written : Result<void>(failedWrite(written.error())));
  }

  const Options& options_;
  RunContext& context_;
  std::mutex lock_;
  Inputs inputs_;
  ProgressLine::Clock::time_point started_;
  RunStatus status_;
  Counts counts_;
  bool outputFailed_ = false;
  // The pieces of every JSON line, in turn under lock_: one buffer for the
  // run rather than one allocated for each line.
  std::unique_ptr<char[]> lineBuffer_;
  std::optional<PrometheusWriter> prometheus_;
};

}  // namespace

ManyOptions manyOptionsOf(const Options& options, NameServer dnsServer) {
  ManyOptions many;
  many.Timeout = std::chrono::milliseconds(options.timeoutMillis);
  many.Parallel = options.parallel;
  many.DnsServer = std::move(dnsServer);
  many.LookupSrv = true;
  many.Retries = options.retries;
  many.Rate = static_cast<double>(options.rate);
  many.Protocols = options.protocols;
  many.Rules = options.rules;
  // Each protocol's own outcome needs every attempt to run to its end.
  many.RecordAttempts = options.attempts;
  many.FinishEarly = !options.attempts;
  many.Game = options.game;
  return many;
}

std::string summaryText(const Counts& counts, std::chrono::nanoseconds wall) {
  const double seconds = std::chrono::duration<double>(wall).count();
  const uint64_t targets = counts.done();
  char text[200];
  std::snprintf(text, sizeof text,
                "%llu targets, %llu answered, %llu failed, %llu invalid, %llu unresolved, %.2f s, %.1f/s",
                static_cast<unsigned long long>(targets), static_cast<unsigned long long>(counts.answered),
                static_cast<unsigned long long>(counts.failed - counts.invalid - counts.unresolved),
                static_cast<unsigned long long>(counts.invalid), static_cast<unsigned long long>(counts.unresolved),
                seconds,
                seconds > 0 ? static_cast<double>(targets) / seconds : 0.0);
  return text;
}

int runBatch(const Options& options, const ManyOptions& many, const Engine& engine, RunContext& context) {
  Run run(options, context);
  const TargetSource next = [&run]() { return run.next(); };
  const OutcomeSink done = [&run](Outcome&& outcome) { run.done(std::move(outcome)); };
  const Tick tick = [&run]() { run.tick(); };
  return run.finish(engine(next, done, many, tick));
}

}  // namespace statprobe::batch
