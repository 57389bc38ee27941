// SPDX-License-Identifier: MIT
#include "query.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "internal/network_helper.h"
#include "internal/resolver.h"
#include "statprobe/text.h"

namespace statprobe {
namespace {

namespace asio = boost::asio;
using internal::awaitable;
using internal::Clock;
using internal::NetworkHelper;
using internal::Protocol;

constexpr Duration kDefaultTimeout = std::chrono::seconds(5);
// However a server paces its replies, no attempt outlasts this many time
// limits (the longest honest exchange needs seven).
constexpr int kAttemptBound = 8;

struct AttemptEnd {
  queryResult result;
  Duration latency{0};
};

// Where a target's answer stands, walking its attempts by priority.
struct Verdict {
  enum class Kind { Open, Won, Failed, Local, Empty } kind;
  std::size_t attempt = 0;
};

// What an exception that reached the engine means. The loop's own
// descriptors (its epoll, its timer) running short reaches it as Asio's or
// the standard library's system_error.
Error errorOf(const std::exception_ptr& failure) {
  const auto loopError = [](const auto& system) {
    return Error::Local("event loop: " + lowercaseFirst(system.code().message()));
  };
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return Error::Local("out of memory");
  } catch (const std::system_error& system) {
    return loopError(system);
  } catch (const boost::system::system_error& system) {
    return loopError(system);
  } catch (const std::exception& exception) {
    return Error(std::string("unexpected failure: ") + exception.what());
  } catch (...) {
    return Error("unexpected failure");
  }
}

// Whether the host of an address text is an IP literal, which needs no lookup.
bool isLiteralHost(const std::string& ip) {
  auto host = internal::splitHost(ip + ":0");
  return host.ok() && internal::isIpLiteral(host.value());
}

// The addresses of a target's host name, looked up once for all of its
// attempts: the first to ask looks up, the others wait for its answer or
// their own deadline. Other names go straight to the resolver.
class SharedAddresses final : public internal::AddressLookup {
 public:
  void bind(internal::Resolver* resolver, std::string host) {
    resolver_ = resolver;
    host_ = std::move(host);
  }

  awaitable<Result<std::vector<asio::ip::address>>> Addresses(std::string host, Clock::time_point deadline) override {
    if (resolver_ == nullptr) co_return Error("cannot start the resolver");
    if (host != host_) co_return co_await resolver_->Addresses(std::move(host), deadline);
    if (!started_) {
      started_ = true;
      auto found = co_await resolver_->Addresses(std::move(host), deadline);
      answer_.emplace(found);
      for (asio::steady_timer* waiter : waiters_) waiter->cancel();
      co_return found;
    }
    while (!answer_) {
      asio::steady_timer wake(co_await asio::this_coro::executor, deadline);
      waiters_.push_back(&wake);
      const auto [expired] = co_await wake.async_wait(internal::kNoThrow);
      std::erase(waiters_, &wake);
      if (answer_) break;
      if (!expired) co_return Error("i/o timeout");
      co_return Error("operation canceled");
    }
    co_return *answer_;
  }

 private:
  internal::Resolver* resolver_ = nullptr;
  std::string host_;
  bool started_ = false;
  std::optional<Result<std::vector<asio::ip::address>>> answer_;
  std::vector<asio::steady_timer*> waiters_;
};

class Run;

// One target in flight: its attempts' slots and how many are still running.
struct TargetRun {
  Target target;
  Clock::time_point started;
  bool literal = false;  // its host is an IP literal
  SharedAddresses addresses;
  std::vector<AttemptEnd> ends;
  std::vector<char> ended;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::size_t pending = 0;
  bool settled = false;
  bool delivered = false;
};

class Run {
 public:
  Run(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
      std::span<const Protocol* const> protocols, bool bounceLocal)
      // One thread runs the loop and nothing else touches it: no locks.
      : io_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE),
        next_(next),
        done_(done),
        options_(options),
        protocols_(protocols),
        bounceLocal_(bounceLocal),
        limit_(std::max<std::size_t>(1, options.Parallel)) {
    order_.resize(protocols.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return protocols[a]->Facts.Priority > protocols[b]->Facts.Priority;
    });
  }

  ~Run() {
    // A lookup's frame may still hold the resolver if the loop was left by
    // an exception; its objects then die with the loop, never before it.
    if (!drained_) (void)resolver_.release();
  }

  Result<void> execute() {
    if (!options_.DnsServer.empty()) {
      if (auto made = makeResolver(); !made.ok()) return made.error();
    }
    fill();
    io_.run();
    drained_ = true;
    if (runError_) return *runError_;
    return {};
  }

 private:
  Result<void> makeResolver() {
    auto made = internal::Resolver::Create(io_.get_executor(), options_.DnsServer);
    if (!made.ok()) return made.error();
    resolver_ = std::move(made).value();
    return {};
  }

  internal::Resolver* resolver() {
    if (!resolver_ && !resolverFailed_) resolverFailed_ = !makeResolver().ok();
    return resolver_.get();
  }

  void fill() {
    while (!runError_ && inFlight_ < limit_) {
      std::optional<Target> target;
      if (!retry_.empty()) {
        target = std::move(retry_.front());
        retry_.pop_front();
      } else if (!inputEnded_) {
        try {
          target = next_();
        } catch (...) {
          fail(Error("the target source failed"));
          return;
        }
        if (!target) inputEnded_ = true;
      }
      if (!target) return;
      start(std::move(*target));
    }
  }

  void fail(Error error) {
    if (!runError_) runError_ = std::move(error);
  }

  void start(Target target) {
    auto run = std::make_shared<TargetRun>();
    run->target = std::move(target);
    run->started = Clock::now();
    run->literal = isLiteralHost(run->target.IP);
    if (auto host = internal::splitHost(run->target.IP + ":0"); host.ok() && !run->literal) {
      run->addresses.bind(resolver(), host.value());
    }
    run->ends.resize(protocols_.size());
    run->ended.assign(protocols_.size(), 0);
    run->signals = std::make_unique<asio::cancellation_signal[]>(protocols_.size());
    run->pending = protocols_.size();
    ++inFlight_;
    if (protocols_.empty()) {
      settle(run);
      return;
    }
    for (std::size_t i = 0; i < protocols_.size(); ++i) {
      asio::co_spawn(io_, attempt(run, *protocols_[i]),
                     asio::bind_cancellation_slot(run->signals[i].slot(),
                                                  [this, run, i](std::exception_ptr failure, AttemptEnd end) {
                                                    if (failure) end.result.Err = errorOf(failure);
                                                    attemptEnded(run, i, std::move(end));
                                                  }));
    }
  }

  awaitable<AttemptEnd> attempt(std::shared_ptr<TargetRun> run, const Protocol& protocol) {
    co_await asio::this_coro::throw_if_cancelled(false);
    AttemptEnd end;
    end.result.Priority = protocol.Facts.Priority;
    try {
      const auto started = Clock::now();
      const Duration timeout = options_.Timeout;
      std::string ip = run->target.IP;
      uint16_t port = run->target.Port != 0 ? run->target.Port : protocol.Facts.DefaultPort;
      bool literal = run->literal;
      if (run->target.Port == 0 && options_.LookupSrv && !protocol.Facts.SrvService.empty() && !literal) {
        if (internal::Resolver* lookups = resolver()) {
          const auto deadline = timeout > Duration::zero() ? internal::saturatingAdd(started, timeout)
                                                           : Clock::time_point::max();
          auto record = co_await lookups->Srv(std::string(protocol.Facts.SrvService) + ip, deadline);
          // A missing or failed record falls back to the usual port.
          if (record.ok() && record.value()) {
            ip = std::move(record.value()->host);
            port = record.value()->port;
            literal = isLiteralHost(ip);
          }
        }
      }
      NetworkHelper helper(io_.get_executor());
      if (timeout > Duration::zero()) {
        const Duration bound = timeout > Duration::max() / kAttemptBound ? Duration::max() : timeout * kAttemptBound;
        helper.CapDeadlines(internal::saturatingAdd(started, bound));
      }
      auto opened = co_await helper.Initialize(protocol.Facts.Network, std::move(ip), port, timeout,
                                               literal ? nullptr : &run->addresses);
      if (!opened.ok()) {
        end.result.Err = opened.error();
        co_return end;
      }
      auto answer = co_await protocol.Execute(helper);
      end.latency = helper.LastReply() - started;
      (void)helper.Close();
      if (!answer.ok()) {
        end.result.Err = answer.error();
        co_return end;
      }
      end.result.Name = std::string(protocol.Facts.Name);
      end.result.Response = std::move(answer).value();
    } catch (...) {
      end.result = {.Name = {}, .Priority = protocol.Facts.Priority, .Err = errorOf(std::current_exception()), .Response = {}};
    }
    co_return end;
  }

  Verdict verdict(const TargetRun& run) const {
    if (order_.empty()) return {Verdict::Kind::Empty};
    for (const std::size_t i : order_) {
      if (!run.ended[i]) return {Verdict::Kind::Open, i};
      const auto& error = run.ends[i].result.Err;
      if (!error) return {Verdict::Kind::Won, i};
      if (error->local()) return {Verdict::Kind::Local, i};
    }
    return {Verdict::Kind::Failed, order_.front()};
  }

  void attemptEnded(const std::shared_ptr<TargetRun>& run, std::size_t i, AttemptEnd end) {
    run->ends[i] = std::move(end);
    run->ended[i] = 1;
    --run->pending;
    settle(run);
  }

  void settle(const std::shared_ptr<TargetRun>& run) {
    const Verdict found = verdict(*run);
    if (found.kind != Verdict::Kind::Open && !run->settled) {
      run->settled = true;
      if (options_.FinishEarly || found.kind == Verdict::Kind::Local) {
        for (std::size_t i = 0; i < protocols_.size(); ++i) {
          if (!run->ended[i]) run->signals[i].emit(asio::cancellation_type::terminal);
        }
      }
    }
    const bool bounce = found.kind == Verdict::Kind::Local && bounceLocal_;
    if (run->settled && !run->delivered && !bounce && (options_.FinishEarly || run->pending == 0)) {
      run->delivered = true;
      deliver(*run, found);
    }
    if (run->pending != 0) return;
    --inFlight_;
    if (bounce) {
      // The machine, not the target, ran short: try it again once others
      // have given their descriptors back, with fewer in flight.
      if (inFlight_ == 0) {
        fail(*run->ends[found.attempt].result.Err);
      } else {
        limit_ = std::max<std::size_t>(1, inFlight_);
        retry_.push_back(std::move(run->target));
      }
    } else if (limit_ < options_.Parallel) {
      ++limit_;
    }
    fill();
  }

  void deliver(TargetRun& run, const Verdict& found) {
    Outcome outcome;
    outcome.elapsed = Clock::now() - run.started;
    switch (found.kind) {
      case Verdict::Kind::Empty:
        outcome.detection = Detection{};
        break;
      case Verdict::Kind::Won: {
        AttemptEnd& winner = run.ends[found.attempt];
        outcome.latency = winner.latency;
        outcome.detection = Detection{std::move(winner.result.Response), std::move(winner.result.Name)};
        break;
      }
      default:
        outcome.detection = *run.ends[found.attempt].result.Err;
    }
    outcome.target = run.target;
    try {
      done_(std::move(outcome));
    } catch (...) {
      fail(Error("the outcome sink failed"));
    }
  }

  asio::io_context io_;
  const TargetSource& next_;
  const OutcomeSink& done_;
  const ManyOptions& options_;
  std::span<const Protocol* const> protocols_;
  bool bounceLocal_;
  std::vector<std::size_t> order_;
  std::unique_ptr<internal::Resolver> resolver_;
  bool resolverFailed_ = false;
  std::size_t limit_;
  std::size_t inFlight_ = 0;
  bool inputEnded_ = false;
  bool drained_ = false;
  std::deque<Target> retry_;
  std::optional<Error> runError_;
};

Result<void> runAll(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                    std::span<const Protocol* const> protocols, bool bounceLocal) {
  try {
    Run run(next, done, options, protocols, bounceLocal);
    return run.execute();
  } catch (...) {
    return errorOf(std::current_exception());
  }
}

}  // namespace

Result<void> queryMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                       std::span<const Protocol* const> chosenProtocols) {
  return runAll(next, done, options, chosenProtocols, true);
}

Result<Detection> query(const Request& request, std::span<const Protocol* const> chosenProtocols) {
  ManyOptions options;
  options.Timeout = request.Timeout.value_or(kDefaultTimeout);
  options.Parallel = 1;
  options.FinishEarly = false;
  options.LookupSrv = false;
  std::optional<Target> only = Target{.IP = request.IP, .Port = request.Port, .Label = {}};
  Result<Detection> answer = Error("not run");
  const TargetSource next = [&only]() {
    std::optional<Target> taken = std::move(only);
    only.reset();
    return taken;
  };
  const OutcomeSink done = [&answer](Outcome&& outcome) { answer = std::move(outcome.detection); };
  if (auto ran = runAll(next, done, options, chosenProtocols, false); !ran.ok()) return ran.error();
  return answer;
}

}  // namespace statprobe
