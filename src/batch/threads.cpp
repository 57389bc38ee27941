// SPDX-License-Identifier: MIT
// How: the queues are deques under one lock. A loop that finds no target
// waits on a timer of its own that never expires, and is listed as
// waiting; the reader wakes one waiting loop per target it queues by
// posting the timer's cancel to that loop. The writer waits on a condition
// variable, at most a tenth of a second at a time, which is when it ticks.
#include "batch/threads.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/memory_reserve.h"
#include "engine.h"
#include "internal/budget.h"
#include "internal/descriptor_table.h"
#include "internal/exchange_registry.h"
#include "statprobe/text.h"
#include "query.h"
#include "statprobe/api/field_traits.h"
#include "sweep.h"

namespace statprobe::batch {
namespace {

namespace asio = boost::asio;
using internal::awaitable;

constexpr auto kTickInterval = std::chrono::milliseconds(100);
// While outcomes keep coming, the writer takes them this often rather than
// being woken for each: a wake costs each side a switch of threads.
constexpr auto kWriterNap = std::chrono::milliseconds(2);
// The loops keep their coroutine frames on the heap, the reader reads a
// line at a time: no thread needs the usual 8 MiB of address space, which
// a run short of memory cannot spare for every one.
constexpr std::size_t kThreadStack = 512 * 1024;

// A thread with a stack of kThreadStack, joined when it goes.
class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The system's reason when it cannot start. What the body throws ends it
  // and is kept for failure().
  Result<void> start(std::function<void()> body) {
    body_ = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadStack);
    const int failed = ::pthread_create(&thread_, &attributes, &Thread::enter, this);
    pthread_attr_destroy(&attributes);
    if (failed != 0) return Error("cannot start a thread: " + systemReason(failed), ErrorKind::Local);
    running_ = true;
    return {};
  }
  void join() {
    if (running_) ::pthread_join(thread_, nullptr);
    running_ = false;
  }
  // After join: what the body threw, if it did.
  std::exception_ptr failure() const { return failure_; }

 private:
  static void* enter(void* self) {
    auto& thread = *static_cast<Thread*>(self);
    try {
      thread.body_();
    } catch (...) {
      thread.failure_ = std::current_exception();
    }
    return nullptr;
  }
  std::function<void()> body_;
  std::exception_ptr failure_;
  pthread_t thread_{};
  bool running_ = false;
};

template <class T>
std::size_t bytesOf(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size();
  } else if constexpr (IsVector<T>::value) {
    std::size_t total = 0;
    for (const auto& each : value) total += bytesOf(each) + sizeof each;
    return total;
  } else if constexpr (IsOptional<T>::value) {
    return value ? bytesOf(*value) : 0;
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([](const auto& held) { return bytesOf(held); }, value);
  } else if constexpr (FieldRecord<T>) {
    return std::apply([&](const auto&... fields) { return (bytesOf(value.*(fields.member)) + ... + 0); },
                      T::fields());
  } else {
    return 0;
  }
}

class Loop;

// What every loop shares with the reader and the writer.
struct Shared {
  std::vector<Loop*> waiting;  // loops that found no target, woken one per target
  std::mutex lock;
  std::condition_variable changed;  // the writer's: outcomes, a loop's end, a stop
  std::condition_variable room;     // the reader's: the queue has room
  std::condition_variable drained;  // the loops': the writer took an outcome
  std::deque<Target> targets;
  std::size_t targetRoom = 0;
  bool readerWaiting = false;  // woken once half the room is free, not for each target
  bool inputEnded = false;
  std::deque<std::pair<Outcome, std::size_t>> outcomes;  // with their held bytes
  bool writerAsleep = false;  // waits to be woken, rather than napping
  std::atomic<std::size_t> pendingBytes{0};
  std::size_t loopsRunning = 0;
  // Targets the loops took and outcomes handed on, and when either last
  // happened: what tells a loop that memory left stuck.
  std::size_t taken = 0;
  std::size_t handed = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  const std::atomic<int>* stop = nullptr;
  const std::atomic<bool>* halt = nullptr;

  bool stopped() const {
    return (stop != nullptr && stop->load() != 0) || (halt != nullptr && halt->load());
  }
};

// Puts an outcome on the writer's queue. One that the queue cannot take
// (no memory) becomes its target's "out of memory", which frees what its
// answer held; and that waits for the writer to make room, unless the run
// stops.
void handOn(Shared& shared, Outcome&& outcome) {
  std::size_t bytes = heldBytes(outcome);
  std::unique_lock hold(shared.lock);
  for (int tries = 0;; ++tries) {
    try {
      shared.outcomes.emplace_back(std::move(outcome), bytes);
      break;
    } catch (const std::bad_alloc&) {
      if (tries == 0) {
        outcome.detection = Error::Local("out of memory");
        bytes = heldBytes(outcome);
        continue;
      }
      if (shared.stopped()) return;
      shared.changed.notify_one();
      shared.drained.wait_for(hold, kTickInterval);
    }
  }
  shared.pendingBytes += bytes;
  ++shared.handed;
  shared.lastActivity = std::chrono::steady_clock::now();
  if (shared.writerAsleep || shared.pendingBytes.load() > kPendingBytes / 2) {
    shared.writerAsleep = false;
    shared.changed.notify_one();
  }
}

// One event loop on a thread of its own.
class Loop {
 public:
  Loop(Shared& shared, const internal::ProtocolSet& protocols, const ManyOptions& options, std::size_t parallel,
       internal::Pacer& pacer, std::shared_ptr<internal::ExchangeRegistry> exchanges)
      : shared_(shared), protocols_(protocols), options_(options), parallel_(parallel), pacer_(pacer),
        exchanges_(std::move(exchanges)) {}

  Result<void> start() { return thread_.start([this] { run(); }); }
  void join() { thread_.join(); }
  // After join: whether the loop's coroutines were dropped, so that it
  // must not be torn down.
  bool abandoned() const { return abandoned_.load(); }

  // From any thread. A wake that cannot be posted (no memory) is not
  // lost for long: the loop looks again every tick.
  void wakeForInput() noexcept {
    try {
      asio::post(io_, [this] { inputArrived_.cancel(); });
    } catch (...) {
    }
  }
  void wakeForRoom() noexcept {
    try {
      asio::post(io_, [this] {
        if (sweep_) sweep_->Wake();
      });
    } catch (...) {
    }
  }
  // Ends the loop where it stands, for a stop whose cancel did not end it
  // in time; allocates nothing.
  void halt() noexcept { io_.stop(); }
  void stop() noexcept {
    stopping_ = true;
    try {
      asio::post(io_, [this] {
        inputArrived_.cancel();
        if (sweep_) sweep_->Stop();
      });
    } catch (...) {
    }
  }

 private:
  void run() {
    Result<void> ran;
    try {
      ran = sweep();
    } catch (...) {
      ran = internal::errorOfException(std::current_exception());
    }
    const std::lock_guard hold(shared_.lock);
    if (!ran.ok() && !shared_.failure) shared_.failure = ran.error();
    --shared_.loopsRunning;
    shared_.changed.notify_all();
  }

  Result<void> sweep() {
    auto made = internal::Engine::Create(
        io_.get_executor(), {.DnsServer = options_.DnsServer, .SharedSockets = true, .Exchanges = exchanges_});
    if (!made.ok()) return made.error();
    std::unique_ptr<internal::Engine> engine = std::move(made).value();
    sweep_.emplace(*engine, protocols_,
                   internal::Sweep::Settings{.Parallel = parallel_, .Detect = manySettingsOf(options_), .Pacing = &pacer_});
    std::optional<Result<void>> ran;
    asio::co_spawn(io_,
                   sweep_->Run([this] { return take(); }, [this](Outcome&& outcome) { hand(std::move(outcome)); },
                               [this] { return shared_.pendingBytes.load() > kPendingBytes; }),
                   SweepEnd(io_, ran));
    bool outOfMemory = false;
    while (true) {
      try {
        io_.run();
        break;
      } catch (const std::bad_alloc&) {
        // An operation that could not start: Asio dropped its coroutines,
        // whose targets come back as lost. The loop goes on.
        outOfMemory = true;
      } catch (const asio::multiple_exceptions& several) {
        // The same, twice before the loop could say so.
        try {
          std::rethrow_exception(several.first_exception());
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
        }
      }
    }
    {
      // What is torn down here posts the destruction of what it still
      // held, from destructors.
      const cli::NoThrowAllocations tearingDown;
      if (!ran) {
        // The sweep was dropped with targets in flight, whose coroutines
        // still refer to it and to the engine: all of it is left to the
        // process's end, which comes soon (the run fails).
        abandoned_ = true;
        (void)engine.release();
        return Error::Local("out of memory");
      }
      sweep_.reset();
      engine.reset();
    }
    if (!ran) return outOfMemory ? Error::Local("out of memory") : Error("the event loop ended early");
    return std::move(*ran);
  }

  // The sweep's completion: its result, then the loop ends (the engine's
  // shared sockets wait as long as they live). Dropped uncalled, as when
  // memory ran out where Asio could only destroy the sweep's coroutine, it
  // ends the loop all the same, which would otherwise wait for ever.
  class SweepEnd {
   public:
    SweepEnd(asio::io_context& io, std::optional<Result<void>>& ran) : io_(&io), ran_(&ran) {}
    SweepEnd(SweepEnd&& other) noexcept : io_(std::exchange(other.io_, nullptr)), ran_(other.ran_) {}
    SweepEnd& operator=(SweepEnd&&) = delete;
    ~SweepEnd() {
      if (io_ != nullptr) io_->stop();
    }
    void operator()(std::exception_ptr failure, Result<void> result) {
      *ran_ = failure ? Result<void>(internal::errorOfException(failure)) : std::move(result);
      if (io_ != nullptr) std::exchange(io_, nullptr)->stop();
    }

   private:
    asio::io_context* io_;
    std::optional<Result<void>>* ran_;
  };

  // The next target of the queue, waiting while it is empty and the input
  // goes on.
  awaitable<std::optional<internal::SweepItem>> take() {
    while (true) {
      std::optional<Target> target;
      {
        const std::lock_guard hold(shared_.lock);
        if (!shared_.targets.empty()) {
          target = std::move(shared_.targets.front());
          shared_.targets.pop_front();
          ++shared_.taken;
          shared_.lastActivity = std::chrono::steady_clock::now();
          if (shared_.readerWaiting && shared_.targets.size() <= shared_.targetRoom / 2) {
            shared_.readerWaiting = false;
            shared_.room.notify_one();
          }
        } else if (shared_.inputEnded || stopping_ || shared_.stopped()) {
          co_return std::nullopt;
        } else {
          shared_.waiting.push_back(this);
        }
      }
      if (target) {
        std::optional<internal::SweepItem> item;
        try {
          auto address = ParseHost(target->IP);
          if (!address.ok()) {
            Outcome invalid;
            invalid.detection = Error("invalid target: " + address.error().text());
            invalid.target = std::move(*target);
            hand(std::move(invalid));
            continue;
          }
          address.value().port = target->Port;
          item.emplace(internal::SweepItem{std::move(address).value(), std::move(target->Label)});
        } catch (const std::bad_alloc&) {
          // Not lost: the target is its own "out of memory".
          Outcome failed;
          failed.target = std::move(*target);
          failed.detection = Error::Local("out of memory");
          hand(std::move(failed));
          continue;
        }
        co_return std::move(item);
      }
      inputArrived_.expires_after(kTickInterval);
      (void)co_await inputArrived_.async_wait(internal::kNoThrow);
      if (stopping_ && sweep_) sweep_->Stop();
    }
  }

  void hand(Outcome&& outcome) { handOn(shared_, std::move(outcome)); }

  Shared& shared_;
  const internal::ProtocolSet& protocols_;
  const ManyOptions& options_;
  std::size_t parallel_;
  internal::Pacer& pacer_;
  std::shared_ptr<internal::ExchangeRegistry> exchanges_;  // every loop's: one exchange per server and request
  asio::io_context io_{1};
  asio::steady_timer inputArrived_{io_};
  std::optional<internal::Sweep> sweep_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  Thread thread_;
};

}  // namespace

namespace {

// Everything the loops and the reader refer to, in one place: left to the
// process's end, rather than freed under them, when a stop cannot end a
// loop in time.
struct Machine {
  Machine(const ManyOptions& many, internal::ProtocolSet set) : options(many), protocols(std::move(set)), pacer(many.Rate) {}
  Shared shared;
  ManyOptions options;
  internal::ProtocolSet protocols;
  internal::Pacer pacer;
  // Every loop's engine shares one registry: duplicates on two loops are one exchange.
  std::shared_ptr<internal::ExchangeRegistry> exchanges = internal::ExchangeRegistry::Create();
  std::vector<std::unique_ptr<Loop>> loops;
  Thread reader;
};

// How long a stop waits for the loops to end by their cancel, and then
// after halting them, before it gives up on them.
constexpr auto kStopWait = std::chrono::milliseconds(400);
constexpr auto kHaltWait = std::chrono::milliseconds(300);

Result<void> detect(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options, const Tick& tick,
                    const ThreadSettings& settings) {
  auto protocols = protocolsNamed(options.Protocols);
  if (!protocols.ok()) return protocols.error();
  auto machine = std::make_unique<Machine>(options, std::move(protocols).value());
  Shared& shared = machine->shared;
  auto& loops = machine->loops;
  shared.stop = settings.stop;
  shared.halt = settings.halt;
  const std::size_t parallel = std::max<std::size_t>(1, options.Parallel);
  const std::size_t count = std::min<std::size_t>(std::max(1u, settings.threads), parallel);
  shared.targetRoom = std::max<std::size_t>(256, parallel);
  // Every loop's descriptors, before any of their threads starts: grown
  // later by one thread of several, the table would hold up every loop.
  internal::growDescriptorTable(internal::Sweep::DescriptorsFor(parallel, machine->protocols));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t share = parallel / count + (i < parallel % count ? 1 : 0);
    loops.push_back(std::make_unique<Loop>(shared, machine->protocols, machine->options, share, machine->pacer,
                                           machine->exchanges));
  }
  // A loop that cannot start leaves its share to the others; the run fails
  // only when none can.
  std::optional<Error> unstarted;
  {
    const std::lock_guard hold(shared.lock);
    shared.loopsRunning = loops.size();
  }
  for (const auto& loop : loops) {
    if (auto started = loop->start(); !started.ok()) {
      unstarted = started.error();
      const std::lock_guard hold(shared.lock);
      --shared.loopsRunning;
    }
  }
  if (shared.loopsRunning == 0) return *unstarted;

  // Ends the reader's wait for input, once the loops need no more.
  const auto endReading = [&] {
    if (settings.enough != nullptr) settings.enough->store(true);
    shared.room.notify_all();
  };
  const auto started = machine->reader.start([&shared, next] {
    while (!shared.stopped()) {
      std::optional<Target> target = next();
      if (!target) break;
      std::unique_lock hold(shared.lock);
      if (shared.targets.size() >= shared.targetRoom) {
        shared.room.wait(hold, [&] {
          shared.readerWaiting = true;
          return shared.targets.size() <= shared.targetRoom / 2 || shared.stopped() || shared.loopsRunning == 0;
        });
        shared.readerWaiting = false;
      }
      if (shared.stopped() || shared.loopsRunning == 0) break;
      try {
        shared.targets.push_back(std::move(*target));
      } catch (const std::bad_alloc&) {
        // No room to queue it: the target is its own "out of memory",
        // handed to the writer as any outcome.
        Outcome outcome;
        outcome.target = std::move(*target);
        outcome.detection = Error::Local("out of memory");
        hold.unlock();
        handOn(shared, std::move(outcome));
        continue;
      }
      if (!shared.waiting.empty()) {
        shared.waiting.back()->wakeForInput();
        shared.waiting.pop_back();
      }
    }
    const std::lock_guard hold(shared.lock);
    shared.inputEnded = true;
    for (Loop* loop : shared.waiting) loop->wakeForInput();
    shared.waiting.clear();
  });
  if (!started.ok()) {
    // Nothing can be read: the loops end at once, with nothing to do.
    const std::lock_guard hold(shared.lock);
    shared.failure = started.error();
    shared.inputEnded = true;
    for (Loop* loop : shared.waiting) loop->wakeForInput();
    shared.waiting.clear();
    for (const auto& loop : loops) loop->stop();
  }

  // The writer, on the calling thread.
  auto lastTick = std::chrono::steady_clock::now();
  const auto stuckAfter = internal::Budget(options.Timeout, options.Retries).StuckAfter();
  bool stopping = false;
  bool wroteSinceNap = false;
  // What completed before a stop, written after it.
  std::deque<std::pair<Outcome, std::size_t>> lastOutcomes;
  while (true) {
    std::optional<std::pair<Outcome, std::size_t>> item;
    bool finished = false;
    {
      std::unique_lock hold(shared.lock);
      const auto ended = [&] { return shared.loopsRunning == 0 || shared.stopped() || shared.failure.has_value(); };
      if (shared.outcomes.empty() && !ended()) {
        if (wroteSinceNap) {
          // More are likely on their way: take them together in a moment.
          wroteSinceNap = false;
          shared.changed.wait_for(hold, kWriterNap,
                                  [&] { return ended() || shared.pendingBytes.load() > kPendingBytes / 2; });
        } else {
          shared.writerAsleep = true;
          shared.changed.wait_for(hold, kTickInterval, [&] { return !shared.outcomes.empty() || ended(); });
          shared.writerAsleep = false;
        }
      }
      if (shared.stopped()) {
        lastOutcomes.swap(shared.outcomes);
        break;
      }
      if ((shared.failure || shared.loopsRunning == 0) && !stopping) {
        // A loop failed, or all are done: nothing more is read.
        stopping = true;
        if (shared.failure) {
          for (const auto& loop : loops) loop->stop();
        }
        endReading();
      }
      if (!shared.outcomes.empty()) {
        item = std::move(shared.outcomes.front());
        shared.outcomes.pop_front();
        shared.drained.notify_all();
      } else if (shared.loopsRunning == 0 || shared.failure) {
        // A failed run ends as a stopped one does, below, rather than
        // waiting here for loops that may not end.
        finished = true;
      }
    }
    if (item) {
      const bool wasHeld = shared.pendingBytes.load() > kPendingBytes;
      shared.pendingBytes -= item->second;
      done(std::move(item->first));
      wroteSinceNap = true;
      if (wasHeld && shared.pendingBytes.load() <= kPendingBytes) {
        for (const auto& loop : loops) loop->wakeForRoom();
      }
    }
    if (const auto now = std::chrono::steady_clock::now(); now - lastTick >= kTickInterval) {
      tick();
      cli::refillMemoryReserve();
      lastTick = now;
      const std::lock_guard hold(shared.lock);
      if (!shared.failure && shared.taken > shared.handed && now - shared.lastActivity > stuckAfter &&
          cli::memoryRanShort()) {
        // Targets in flight, and nothing has come of any for longer than a
        // detection can take: memory left a loop waiting for what was
        // dropped. The run ends as a failed one, rather than never.
        shared.failure = Error::Local("out of memory");
      }
    }
    if (finished) break;
  }
  bool failed = false;
  {
    const std::lock_guard hold(shared.lock);
    failed = shared.failure.has_value();
  }
  if (shared.stopped() || failed) {
    // No more targets, and those in flight are cut short; what completed
    // before is written, however short of memory the loops are.
    for (const auto& loop : loops) loop->stop();
    endReading();
    shared.drained.notify_all();
    for (auto& [outcome, bytes] : lastOutcomes) done(std::move(outcome));
    lastOutcomes.clear();
    const auto loopsEnded = [&](std::chrono::milliseconds limit) {
      std::unique_lock hold(shared.lock);
      return shared.changed.wait_for(hold, limit, [&] { return shared.loopsRunning == 0; });
    };
    if (!loopsEnded(kStopWait)) {
      for (const auto& loop : loops) loop->halt();
      if (!loopsEnded(kHaltWait)) {
        // A loop that even a halt does not end (its thread waits for
        // memory): the process ends around it.
        const std::lock_guard hold(shared.lock);
        std::optional<Error> failure = shared.failure;
        (void)machine.release();
        if (failure) return *failure;
        return {};
      }
    }
    {
      const std::lock_guard hold(shared.lock);
      lastOutcomes.swap(shared.outcomes);
    }
    for (auto& [outcome, bytes] : lastOutcomes) done(std::move(outcome));
  }
  for (const auto& loop : loops) loop->join();
  {
    const std::lock_guard hold(shared.lock);
    shared.loopsRunning = 0;
  }
  endReading();
  machine->reader.join();
  if (machine->reader.failure()) {
    const std::lock_guard hold(shared.lock);
    if (!shared.failure) shared.failure = internal::errorOfException(machine->reader.failure());
  }
  std::optional<Error> failure = shared.failure;
  if (std::any_of(loops.begin(), loops.end(), [](const auto& loop) { return loop->abandoned(); })) {
    (void)machine.release();
  } else {
    // The loops' event loops are torn down here, with what they held.
    const cli::NoThrowAllocations tearingDown;
    machine.reset();
  }
  if (failure) return *failure;
  return {};
}

}  // namespace

Result<void> detectOnThreads(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options,
                             const Tick& tick, const ThreadSettings& settings) {
  try {
    return detect(next, done, options, tick, settings);
  } catch (...) {
    // Setting up the loops took more than the machine had; once they run,
    // each failure is its target's own.
    return internal::errorOfException(std::current_exception());
  }
}

std::size_t heldBytes(const Outcome& outcome) {
  std::size_t bytes = sizeof outcome + outcome.target.Label.size() + outcome.target.IP.size();
  if (outcome.detection.ok()) {
    bytes += bytesOf(outcome.detection.value().response);
  } else {
    bytes += outcome.detection.error().text().size();
  }
  return bytes;
}

}  // namespace statprobe::batch
