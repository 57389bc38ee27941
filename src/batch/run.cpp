// SPDX-License-Identifier: MIT
#include "batch/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "batch/status.h"
#include "batch/targets.h"
#include "statprobe/text.h"

namespace statprobe::batch {
namespace {

// The inputs one after the other, each opened only when its turn comes.
class Inputs {
 public:
  Inputs(const std::vector<std::string>& names, int standardInput)
      : names_(names.empty() ? std::vector<std::string>{"-"} : names), standardInput_(standardInput) {}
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
    }
    reader_ = std::make_unique<LineReader>(fd_);
    return true;
  }
  void closeCurrent() {
    reader_.reset();
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  std::string shownName() const { return current_ == "-" ? "standard input" : quote(current_); }

  std::vector<std::string> names_;
  int standardInput_;
  std::size_t nextName_ = 0;
  std::string current_;
  int fd_ = -1;
  bool owned_ = false;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace

ManyOptions manyOptionsOf(const Options& options, std::string dnsServer) {
  ManyOptions many;
  many.Timeout = std::chrono::milliseconds(options.timeoutMillis);
  many.Parallel = options.parallel;
  many.DnsServer = std::move(dnsServer);
  many.FinishEarly = true;
  many.LookupSrv = true;
  return many;
}

int runBatch(const Options& options, const ManyOptions& many, const Engine& engine, RunContext& context) {
  RunStatus status;
  Counts counts;
  bool outputFailed = false;
  std::optional<PrometheusWriter> prometheus;
  if (options.format == Format::Prometheus) prometheus.emplace();
  Inputs inputs(options.files, context.standardInput);

  const auto say = [&](std::string message) {
    context.progress.clear();
    context.message(message + "\n");
  };
  const auto inputFailed = [&](std::string message) {
    status.raise(kInputOrOutputFailed);
    say(std::move(message));
  };
  // After the first failure nothing more is written, nor read.
  const auto check = [&](const Result<void>& written) {
    if (written.ok() || outputFailed) return;
    outputFailed = true;
    status.raise(kInputOrOutputFailed);
    say(written.error().text());
  };
  const auto write = [&](std::string_view text) {
    auto written = context.out.write(text);
    check(written.ok() ? written : Result<void>(failedWrite(written.error())));
  };
  // A target text is a series of its own in the exposition format, once.
  const auto repeated = [&](const std::string& target) { return prometheus && prometheus->seen(target); };

  const TargetSource next = [&]() -> std::optional<Target> {
    while (!outputFailed) {
      auto line = inputs.next(inputFailed);
      if (!line) return std::nullopt;
      LineKind kind = classifyLine(*line);
      if (std::holds_alternative<Skipped>(kind)) continue;
      if (auto* invalid = std::get_if<Invalid>(&kind)) {
        if (repeated(invalid->target)) continue;
        ++counts.read;
        ++counts.failed;
        status.raise(kInvalidOrUnresolved);
        if (prometheus) {
          check(prometheus->addInvalid(invalid->target));
        } else {
          write(jsonInvalidLine(invalid->target, invalid->why));
        }
        context.progress.update(counts, context.now());
        continue;
      }
      Target& target = std::get<Target>(kind);
      if (repeated(target.Label)) continue;
      ++counts.read;
      context.progress.update(counts, context.now());
      return std::move(target);
    }
    return std::nullopt;
  };

  const OutcomeSink done = [&](Outcome&& outcome) {
    if (outputFailed) return;
    ++(outcome.detection.ok() ? counts.answered : counts.failed);
    status.outcome(outcome);
    if (prometheus) {
      check(prometheus->add(outcome));
    } else {
      write(jsonLine(outcome));
    }
    context.progress.update(counts, context.now());
  };

  if (const auto ran = engine(next, done, many); !ran.ok()) {
    status.raise(kInputOrOutputFailed);
    say(ran.error().text());
  }
  if (prometheus && !outputFailed) check(prometheus->finish(context.out));
  context.progress.clear();
  return status.code();
}

}  // namespace statprobe::batch
