// SPDX-License-Identifier: MIT
// How: a loop that finds no target waits on a timer of its own that never
// expires in practice (a tick at most), and is listed as waiting; the
// reader wakes it by posting the timer's cancel to its loop.
#include "runner/loops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <new>

#include "internal/descriptor_table.h"
#include "runner/thread.h"
#include "sweep.h"

namespace statprobe::internal {

namespace asio = boost::asio;

// One event loop on a thread of its own.
class ThreadLoop final : public InputWaiter {
 public:
  ThreadLoop(Handover& handover, LoopSettings settings, MemoryWatch& memory)
      : handover_(handover), settings_(std::move(settings)), memory_(memory) {}

  Result<void> start() { return thread_.start([this] { run(); }); }
  void join() { thread_.join(); }
  bool abandoned() const { return abandoned_.load(); }

  // From any thread. A wake that cannot be posted (no memory) is not lost
  // for long: the loop looks again every tick.
  void WakeForInput() noexcept override {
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
  class QueueIntake;
  class QueueOutlet;
  class SweepEnd;

  void run();
  Result<void> sweep();

  Handover& handover_;
  LoopSettings settings_;
  MemoryWatch& memory_;
  asio::io_context io_{1};
  asio::steady_timer inputArrived_{io_};
  std::unique_ptr<SweepLoop> sweep_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  RunThread thread_;
};

// The handover's queue of targets, as one loop takes them.
class ThreadLoop::QueueIntake final : public TargetIntake {
 public:
  explicit QueueIntake(ThreadLoop& loop) : loop_(loop) {}

  // The next target of the queue, waiting while it is empty and the input
  // goes on.
  awaitable<Result<std::optional<Target>>> Take() override {
    Handover& handover = loop_.handover_;
    while (true) {
      std::optional<Target> target;
      {
        const std::lock_guard hold(handover.lock);
        if (!handover.targets.empty()) {
          target = std::move(handover.targets.front());
          handover.targets.pop_front();
          ++handover.taken;
          handover.lastActivity = std::chrono::steady_clock::now();
          if (handover.readerWaiting && handover.targets.size() <= handover.targetRoom / 2) {
            handover.readerWaiting = false;
            handover.room.notify_one();
          }
        } else if (handover.inputEnded || loop_.stopping_ || handover.stopped()) {
          co_return std::optional<Target>();
        } else {
          handover.waiting.push_back(&loop_);
        }
      }
      if (target) co_return std::move(target);
      loop_.inputArrived_.expires_after(kTickInterval);
      (void)co_await loop_.inputArrived_.async_wait(kNoThrow);
      if (loop_.stopping_ && loop_.sweep_) loop_.sweep_->Stop();
    }
  }

 private:
  ThreadLoop& loop_;
};

// The handover's queue of outcomes, and its hold on new targets.
class ThreadLoop::QueueOutlet final : public OutcomeOutlet {
 public:
  explicit QueueOutlet(Handover& handover) : handover_(handover) {}
  void Hand(Outcome&& outcome) override { handOn(handover_, std::move(outcome)); }
  bool Holding() const override { return handover_.pendingBytes.load() > kPendingBytes; }

 private:
  Handover& handover_;
};

// The sweep's completion: its result, then the loop ends (the engine's
// shared sockets wait as long as they live). Dropped uncalled, as when
// memory ran out where Asio could only destroy the sweep's coroutine, it
// ends the loop all the same, which would otherwise wait for ever.
class ThreadLoop::SweepEnd {
 public:
  SweepEnd(asio::io_context& io, std::optional<Result<void>>& ran) : io_(&io), ran_(&ran) {}
  SweepEnd(SweepEnd&& other) noexcept : io_(std::exchange(other.io_, nullptr)), ran_(other.ran_) {}
  SweepEnd& operator=(SweepEnd&&) = delete;
  ~SweepEnd() {
    if (io_ != nullptr) io_->stop();
  }
  void operator()(std::exception_ptr failure, Result<void> result) {
    *ran_ = failure ? Result<void>(errorOfException(failure)) : std::move(result);
    if (io_ != nullptr) std::exchange(io_, nullptr)->stop();
  }

 private:
  asio::io_context* io_;
  std::optional<Result<void>>* ran_;
};

void ThreadLoop::run() {
  Result<void> ran;
  try {
    ran = sweep();
  } catch (...) {
    ran = errorOfException(std::current_exception());
  }
  const std::lock_guard hold(handover_.lock);
  if (!ran.ok() && !handover_.failure) handover_.failure = ran.error();
  --handover_.loopsRunning;
  handover_.changed.notify_all();
}

Result<void> ThreadLoop::sweep() {
  auto made = SweepLoop::Create(io_.get_executor(), settings_, std::make_unique<QueueIntake>(*this),
                                std::make_unique<QueueOutlet>(handover_));
  if (!made.ok()) return made.error();
  sweep_ = std::move(made).value();
  std::optional<Result<void>> ran;
  asio::co_spawn(io_, sweep_->Run(), SweepEnd(io_, ran));
  while (true) {
    try {
      io_.run();
      break;
    } catch (const std::bad_alloc&) {
      // An operation that could not start: Asio dropped its coroutines,
      // whose targets come back as lost. The loop goes on.
    } catch (const asio::multiple_exceptions& several) {
      // The same, twice before the loop could say so.
      try {
        std::rethrow_exception(several.first_exception());
      } catch (const std::bad_alloc&) {
      }
    }
  }
  bool dropped = false;
  // What is torn down here posts the destruction of what it still held,
  // from destructors.
  memory_.TearDown([&] {
    if (!ran) {
      // The sweep was dropped with targets in flight, whose coroutines
      // still refer to it and to the engine: all of it is left to the
      // process's end.
      abandoned_ = true;
      dropped = true;
      (void)sweep_.release();
      return;
    }
    sweep_.reset();
  });
  if (dropped) return Error::Local("out of memory");
  return std::move(*ran);
}

Loops::Loops(Handover& handover, LoopSettings settings, std::size_t count, MemoryWatch& memory)
    : handover_(handover) {
  const std::size_t parallel = std::max<std::size_t>(1, settings.Parallel);
  // Every loop's descriptors, before any of their threads starts: grown
  // later by one thread of several, the table would hold up every loop.
  growDescriptorTable(Sweep::DescriptorsFor(parallel, settings.Protocols));
  for (std::size_t i = 0; i < count; ++i) {
    LoopSettings own = settings;
    own.Parallel = parallel / count + (i < parallel % count ? 1 : 0);
    loops_.push_back(std::make_unique<ThreadLoop>(handover, std::move(own), memory));
  }
}

Loops::~Loops() = default;

Result<void> Loops::start() {
  {
    const std::lock_guard hold(handover_.lock);
    handover_.loopsRunning = loops_.size();
  }
  std::optional<Error> unstarted;
  std::size_t started = 0;
  for (const auto& loop : loops_) {
    if (auto began = loop->start(); !began.ok()) {
      unstarted = began.error();
      const std::lock_guard hold(handover_.lock);
      --handover_.loopsRunning;
    } else {
      ++started;
    }
  }
  if (started == 0 && unstarted) return *unstarted;
  return {};
}

void Loops::wakeForRoom() noexcept {
  for (const auto& loop : loops_) loop->wakeForRoom();
}

void Loops::stop() noexcept {
  for (const auto& loop : loops_) loop->stop();
}

void Loops::halt() noexcept {
  for (const auto& loop : loops_) loop->halt();
}

void Loops::join() {
  for (const auto& loop : loops_) loop->join();
}

bool Loops::abandoned() const {
  return std::any_of(loops_.begin(), loops_.end(), [](const auto& loop) { return loop->abandoned(); });
}

}  // namespace statprobe::internal
