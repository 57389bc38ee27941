// SPDX-License-Identifier: MIT
// Detection for programs with an Asio event loop of their own: detections
// run on the caller's executor beside the program's own work, complete
// through any Asio completion token (a callback, use_awaitable,
// use_future, deferred…), and end early when cancelled through the
// token's cancellation slot. Link statprobe::asio (CMake) to use this
// header: it brings Boost's headers and the Asio settings the library was
// built with.
//
// Three forms:
// - async_detect(executor, request, token): exactly Detect (statprobe.h)
//   on the caller's loop, completing with Result<Detection>; Detect is this
//   run on a loop of its own.
// - async_detect(executor, target, options, token): one target as a run of
//   many reads it (the strict address syntax, SRV for a target without a
//   port, replies read as the game reads them), completing with its
//   Outcome, on sockets of its own.
// - Detector: one engine on one executor that runs any number of
//   detections at once. Its UDP attempts share a few sockets, so a target
//   in flight holds at most one descriptor, and detections in flight at
//   the same time that ask one server the same thing share one exchange
//   (see README, "What bounds a detection"). async_detect_many runs a whole
//   list with DetectMany's load rules; DetectMany is this run on a loop of
//   its own.
//
// Threading: a detection and the Detector it runs on belong to the
// executor they were started on, whose loop one thread runs; start them,
// cancel them and destroy a Detector on that thread only. A handler is
// called through its associated executor (the detection's executor when it
// has none), never from within the call that started it.
//
// Cancellation: a cancellation of any type (terminal, partial or total)
// that reaches the token's slot ends the detection at once: the attempts
// still open are cancelled, and it completes with what the others had, the
// answer by the usual priority or else the error of the highest-priority
// attempt (its text ends with "operation canceled" when that attempt was
// cut short). async_detect_many, cancelled, starts no more targets, drops
// the outcomes of those in flight (what was cut short is no answer) and
// completes with "operation canceled".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "statprobe/api/detection.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

// The options of one detection of a target (async_detect with a Target):
// ManyOptions' members that are a detection's own.
struct DetectOptions {
  Duration Timeout = kDefaultTimeout;  // per dial, lookup, send and receive
  // Resends of a UDP request unanswered within its time limit, same bytes.
  unsigned Retries = 0;
  // The protocols to try by name, highest priority first; empty for the
  // usual three. An unknown name is the outcome's error, with no traffic.
  std::vector<std::string> Protocols;
  bool Rules = false;           // Source and GoldSrc records also hold Rules
  bool FinishEarly = true;      // end the attempts that cannot change the settled answer
  bool LookupSrv = true;        // a target without a port asks SRV for Minecraft status
  bool RecordAttempts = false;  // Outcome::attempts lists every attempt
  // As ManyOptions' (statprobe/api/detection.h): the game of a target that
  // names none, not with Protocols, and the list names are looked up in
  // (none: GameList::Load(), read for each detection that needs it).
  std::string Game = {};
  std::shared_ptr<const GameList> Games = nullptr;
};

namespace detail {

// The library's side of a detection in flight.
class Control {
 public:
  virtual ~Control() = default;
  // Ends it now with what its attempts have; nothing once it has completed.
  virtual void Cancel() = 0;
};

// The caller's side: where the result goes. Complete is called once, on
// the detection's executor.
template <class Value>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Complete(Value value) = 0;
};

// The executor of a handler: its associated one, else the detection's.
template <class Handler>
using HandlerExecutor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;

// A handler and what it needs until it runs: work on its executor (so its
// loop does not run out while the detection is in flight) and its
// cancellation slot, cleared before it is called.
template <class Handler, class Value>
class HandlerCompletion final : public Completion<Value> {
 public:
  HandlerCompletion(Handler handler, const boost::asio::any_io_executor& executor)
      : work_(boost::asio::get_associated_executor(handler, executor)), handler_(std::move(handler)) {}

  void Complete(Value value) override {
    boost::asio::get_associated_cancellation_slot(handler_).clear();
    auto executor = work_.get_executor();
    work_.reset();
    boost::asio::dispatch(executor, boost::asio::append(std::move(handler_), std::move(value)));
  }

  Handler& handler() { return handler_; }

 private:
  boost::asio::executor_work_guard<HandlerExecutor<Handler>> work_;
  Handler handler_;
};

// Ties a started detection to its handler's cancellation slot.
template <class Handler, class Value>
void connectCancellation(HandlerCompletion<Handler, Value>& completion, std::shared_ptr<Control> control) {
  auto slot = boost::asio::get_associated_cancellation_slot(completion.handler());
  if (!control || !slot.is_connected()) return;
  slot.assign([control = std::move(control)](boost::asio::cancellation_type type) {
    if (type != boost::asio::cancellation_type::none) control->Cancel();
  });
}

// Starts an operation through start(completion) -> shared_ptr<Control>,
// with the handler of the token.
template <class Value, class Token, class Start>
auto initiate(const boost::asio::any_io_executor& executor, Token&& token, Start start) {
  return boost::asio::async_initiate<Token, void(Value)>(
      [executor, start = std::move(start)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        auto completion = std::make_unique<HandlerCompletion<Handler, Value>>(std::move(handler), executor);
        HandlerCompletion<Handler, Value>& held = *completion;
        // The library calls the completion only later, from the loop, so the
        // slot can be connected once the operation has started.
        std::shared_ptr<Control> control = start(std::move(completion));
        connectCancellation(held, std::move(control));
      },
      token);
}

// The library's entry points; see the public forms below. Each one
// completes (never from within the call) through the completion it is
// given, whatever happens, and returns its control, or none when the
// operation failed before it began (it then completes with that error).
std::shared_ptr<Control> startRequest(const boost::asio::any_io_executor& executor, Request request,
                                      std::unique_ptr<Completion<Result<Detection>>> done);
std::shared_ptr<Control> startTarget(const boost::asio::any_io_executor& executor, Target target,
                                     DetectOptions options, std::unique_ptr<Completion<Outcome>> done);
std::shared_ptr<Control> startMany(const boost::asio::any_io_executor& executor, TargetSource next,
                                   OutcomeSink done, ManyOptions options,
                                   std::unique_ptr<Completion<Result<void>>> ended);

template <class T>
concept ExecutionContext = std::is_convertible_v<T&, boost::asio::execution_context&>;

}  // namespace detail

// Detect (statprobe.h) on the caller's executor: the request's host by the
// single command's rules, every attempt to its end, sockets of its own.
// Completes with void(Result<Detection>).
template <class Token>
auto async_detect(const boost::asio::any_io_executor& executor, Request request, Token&& token) {
  return detail::initiate<Result<Detection>>(
      executor, std::forward<Token>(token), [executor, request = std::move(request)](auto done) mutable {
        return detail::startRequest(executor, std::move(request), std::move(done));
      });
}

// One target as a run of many reads it, on sockets of its own; completes
// with void(Outcome). An invalid target ("invalid target: …") or an
// unknown protocol name is the outcome's error, with no traffic.
template <class Token>
auto async_detect(const boost::asio::any_io_executor& executor, Target target, DetectOptions options, Token&& token) {
  return detail::initiate<Outcome>(executor, std::forward<Token>(token),
                                   [executor, target = std::move(target), options = std::move(options)](auto done) mutable {
                                     return detail::startTarget(executor, std::move(target), std::move(options),
                                                                std::move(done));
                                   });
}

// The same on an execution context's executor (an io_context).
template <detail::ExecutionContext Context, class Token>
auto async_detect(Context& context, Request request, Token&& token) {
  return async_detect(boost::asio::any_io_executor(context.get_executor()), std::move(request),
                      std::forward<Token>(token));
}
template <detail::ExecutionContext Context, class Token>
auto async_detect(Context& context, Target target, DetectOptions options, Token&& token) {
  return async_detect(boost::asio::any_io_executor(context.get_executor()), std::move(target), std::move(options),
                      std::forward<Token>(token));
}

// DetectMany (statprobe.h) on the caller's executor: next is pulled and
// done called on that executor's thread; completes with void(Result<void>)
// once the input has ended and every outcome has been handed on. Its own
// engine, with ManyOptions::DnsServer, lives as long as the run.
template <class Token>
auto async_detect_many(const boost::asio::any_io_executor& executor, TargetSource next, OutcomeSink done,
                       ManyOptions options, Token&& token) {
  return detail::initiate<Result<void>>(executor, std::forward<Token>(token),
                                        [executor, next = std::move(next), done = std::move(done),
                                         options = std::move(options)](auto ended) mutable {
                                          return detail::startMany(executor, std::move(next), std::move(done),
                                                                   std::move(options), std::move(ended));
                                        });
}

template <detail::ExecutionContext Context, class Token>
auto async_detect_many(Context& context, TargetSource next, OutcomeSink done, ManyOptions options, Token&& token) {
  return async_detect_many(boost::asio::any_io_executor(context.get_executor()), std::move(next), std::move(done),
                           std::move(options), std::forward<Token>(token));
}

// One detection of a target as an awaitable on the awaiting coroutine's
// executor.
inline boost::asio::awaitable<Outcome> detect(Target target, DetectOptions options) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await async_detect(executor, std::move(target), std::move(options), boost::asio::use_awaitable);
}

// Many detections at once on one executor, sharing one engine: its
// resolver, its few UDP sockets and the exchanges of detections that ask
// one server the same thing at the same time. Move-only. Destroying it
// cancels nothing: the detections in flight end their own way, and the
// engine goes with the last of them; while it lives its shared sockets
// keep waiting for datagrams, so its loop's run() does not return.
class Detector {
 public:
  struct Settings {
    // The DNS server of every lookup: "IP", "IP:PORT" or "[IPv6]:PORT",
    // parsed once when it is set (statprobe/address.h); empty for the
    // system's resolver configuration.
    NameServer DnsServer;
  };

  // Blocks the calling thread until the kernel stamps datagrams on their
  // arrival (200 ms at most, once per process in practice): replies are
  // judged by when they came, however busy the loop. Errors: the
  // resolver's (`invalid DNS server "TEXT": …`, "cannot start the
  // resolver: …"), local() when it is memory.
  static Result<Detector> Create(const boost::asio::any_io_executor& executor, Settings settings = {});
  template <detail::ExecutionContext Context>
  static Result<Detector> Create(Context& context, Settings settings = {}) {
    return Create(boost::asio::any_io_executor(context.get_executor()), std::move(settings));
  }

  // A detector moved from may only be destroyed or assigned to.
  Detector(Detector&&) noexcept;
  Detector& operator=(Detector&&) noexcept;
  ~Detector();

  // One target, as async_detect with a Target does, on this detector's
  // engine; completes with void(Outcome).
  template <class Token>
  auto async_detect(Target target, DetectOptions options, Token&& token) {
    return detail::initiate<Outcome>(
        executor_, std::forward<Token>(token),
        [shared = shared_, target = std::move(target), options = std::move(options)](auto done) mutable {
          return start(shared, std::move(target), std::move(options), std::move(done));
        });
  }

  // Every detection in flight ends now, as if each had been cancelled.
  void CancelAll();
  // Detections in flight on this detector.
  std::size_t InFlight() const;

  using executor_type = boost::asio::any_io_executor;
  const executor_type& get_executor() const { return executor_; }

  struct Shared;  // the engine and what its detections share

 private:
  Detector(boost::asio::any_io_executor executor, std::shared_ptr<Shared> shared);
  static std::shared_ptr<detail::Control> start(const std::shared_ptr<Shared>& shared, Target target,
                                                DetectOptions options,
                                                std::unique_ptr<detail::Completion<Outcome>> done);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace statprobe
