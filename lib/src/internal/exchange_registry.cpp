// SPDX-License-Identifier: MIT
// How: one map of the keys in flight under one lock. A joiner's state is
// guarded by that lock; its wake is a handler posted to its executor that
// cancels the timer its wait is on, so no thread touches another's timer.
// The outcome is published in two steps: the entry is closed (no one joins
// it any more) and its waiting joiners taken under the lock, the answer is
// copied once outside it, and then handed to those still waiting.
#include "internal/exchange_registry.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace statprobe::internal {

namespace asio = boost::asio;

struct ExchangeRegistry::Waiter {
  enum class State { Waiting, Ended, TakeOver, Left };

  explicit Waiter(const Executor& on) : executor(on) {}

  Executor executor;
  // Guarded by the registry's lock.
  State state = State::Waiting;
  std::shared_ptr<const SharedEnd> end;
  // Only ever touched on executor's thread: the timer the wait is on.
  asio::steady_timer* timer = nullptr;
};

struct ExchangeRegistry::Entry {
  explicit Entry(const ExchangeKey& of) : key(of) {}

  ExchangeKey key;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> joiners;  // in the order they came
};

ExchangeKey::ExchangeKey(const Endpoint& endpoint, const Protocol& of, const ExecuteOptions& options,
                         std::string host)
    : server(endpoint.key()),
      protocol(reinterpret_cast<std::uintptr_t>(&of)),
      rules(options.Rules),
      readAsGame(options.ReadAsGame),
      named(std::move(host)) {}

std::shared_ptr<ExchangeRegistry> ExchangeRegistry::Create() {
  return std::shared_ptr<ExchangeRegistry>(new ExchangeRegistry());
}

std::size_t ExchangeRegistry::InFlight() const {
  const std::lock_guard hold(lock_);
  return inFlight_.size();
}

ExchangeRegistry::Ticket ExchangeRegistry::Enter(const ExchangeKey& key, const Executor& executor) {
  Ticket ticket;
  ticket.registry_ = shared_from_this();
  const std::lock_guard hold(lock_);
  // One walk of the map finds the key or where it goes.
  const auto found = inFlight_.lower_bound(key);
  if (found == inFlight_.end() || found->first != key) {
    auto entry = std::make_shared<Entry>(key);
    inFlight_.emplace_hint(found, key, entry);
    ticket.entry_ = std::move(entry);
    ticket.owner_ = true;
    return ticket;
  }
  auto waiter = std::make_shared<Waiter>(executor);
  found->second->joiners.push_back(waiter);
  ticket.entry_ = found->second;
  ticket.waiter_ = std::move(waiter);
  return ticket;
}

void ExchangeRegistry::wake(const std::shared_ptr<Waiter>& waiter) {
  try {
    asio::post(waiter->executor, [waiter] {
      if (waiter->timer != nullptr) waiter->timer->cancel();
    });
  } catch (...) {
    // No memory for the wake: the joiner finds its state at its deadline.
  }
}

void ExchangeRegistry::close(const std::shared_ptr<Entry>& entry) {
  if (entry->closed) return;
  entry->closed = true;
  const auto found = inFlight_.find(entry->key);
  if (found != inFlight_.end() && found->second == entry) inFlight_.erase(found);
}

void ExchangeRegistry::handOver(const std::shared_ptr<Entry>& entry) {
  auto& joiners = entry->joiners;
  while (!joiners.empty()) {
    std::shared_ptr<Waiter> next = std::move(joiners.front());
    joiners.erase(joiners.begin());
    if (next->state != Waiter::State::Waiting) continue;
    next->state = Waiter::State::TakeOver;
    wake(next);
    return;
  }
  close(entry);
}

// --- Ticket ----------------------------------------------------------------------

ExchangeRegistry::Ticket::Ticket(Ticket&& other) noexcept
    : registry_(std::move(other.registry_)),
      entry_(std::move(other.entry_)),
      waiter_(std::move(other.waiter_)),
      owner_(other.owner_),
      end_(std::move(other.end_)) {
  other.owner_ = false;
}

ExchangeRegistry::Ticket& ExchangeRegistry::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    entry_ = std::move(other.entry_);
    waiter_ = std::move(other.waiter_);
    owner_ = other.owner_;
    end_ = std::move(other.end_);
    other.owner_ = false;
  }
  return *this;
}

ExchangeRegistry::Ticket::~Ticket() { release(); }

void ExchangeRegistry::Ticket::release() {
  if (!registry_ || !entry_) return;
  {
    const std::lock_guard hold(registry_->lock_);
    if (owner_) {
      registry_->handOver(entry_);
    } else if (waiter_) {
      if (waiter_->state == Waiter::State::Waiting) {
        waiter_->state = Waiter::State::Left;
      } else if (waiter_->state == Waiter::State::TakeOver) {
        // Handed the exchange and gone before it saw so: the next one takes it.
        registry_->handOver(entry_);
      }
    }
  }
  owner_ = false;
  entry_.reset();
  waiter_.reset();
}

void ExchangeRegistry::Ticket::Abandon() { release(); }

void ExchangeRegistry::Ticket::Publish(SharedEnd end, const Response* answer) {
  if (!owner_ || !registry_ || !entry_) return;
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    const std::lock_guard hold(registry_->lock_);
    registry_->close(entry_);
    waiting.swap(entry_->joiners);
  }
  owner_ = false;
  entry_.reset();
  if (waiting.empty()) return;
  std::shared_ptr<const SharedEnd> shared;
  try {
    if (answer != nullptr) end.response = std::make_shared<const Response>(*answer);
    shared = std::make_shared<const SharedEnd>(std::move(end));
  } catch (const std::bad_alloc&) {
    auto failed = std::make_shared<SharedEnd>();
    failed->error = Error::Local("out of memory");
    shared = std::move(failed);
  }
  const std::lock_guard hold(registry_->lock_);
  for (const auto& waiter : waiting) {
    if (waiter->state != Waiter::State::Waiting) continue;
    waiter->state = Waiter::State::Ended;
    waiter->end = shared;
    wake(waiter);
  }
}

awaitable<ExchangeRegistry::Awaited> ExchangeRegistry::Ticket::Await(Clock::time_point until) {
  if (!waiter_ || !registry_) co_return Awaited::Cancelled;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The wake handler finds the timer only while this frame waits on it.
  struct Unhook {
    std::shared_ptr<Waiter> waiter;
    ~Unhook() { waiter->timer = nullptr; }
  } unhook{waiter_};
  while (true) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    const bool leaving = cancelled != asio::cancellation_type::none || Clock::now() >= until;
    std::optional<Awaited> settled;
    {
      const std::lock_guard hold(registry_->lock_);
      switch (waiter_->state) {
        case Waiter::State::Ended:
          end_ = waiter_->end;
          settled = Awaited::Ended;
          break;
        case Waiter::State::TakeOver:
          if (leaving) {
            registry_->handOver(entry_);
          } else {
            owner_ = true;
            settled = Awaited::TakeOver;
          }
          break;
        case Waiter::State::Waiting:
          if (leaving) waiter_->state = Waiter::State::Left;
          break;
        case Waiter::State::Left:
          break;
      }
    }
    if (!settled && leaving) {
      settled = cancelled != asio::cancellation_type::none ? Awaited::Cancelled : Awaited::TimedOut;
    }
    if (settled) {
      if (*settled != Awaited::TakeOver) entry_.reset();
      waiter_.reset();
      co_return *settled;
    }
    timer.expires_at(until);
    waiter_->timer = &timer;
    (void)co_await timer.async_wait(kNoThrow);
    waiter_->timer = nullptr;
  }
}

}  // namespace statprobe::internal
