// SPDX-License-Identifier: MIT
#include "common/memory_reserve.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace statprobe::cli {
namespace {

// Blocks under the allocator's threshold for mapping, so what is released
// stays in the heap for the allocations that need it next.
constexpr std::size_t kBlock = 64 * 1024;

struct Reserve {
  Reserve() = default;
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve() {
    for (char* block : blocks) delete[] block;
  }
  std::mutex lock;
  std::vector<char*> blocks;
  std::size_t wanted = 0;
  std::atomic<bool> spent{false};
};

Reserve& reserve() {
  static Reserve held;
  return held;
}

void spendReserve() {
  Reserve& held = reserve();
  // Not while a refill holds the lock: it is this very allocation, or
  // another thread's, and either way there is nothing to release now.
  std::unique_lock hold(held.lock, std::try_to_lock);
  // The last block is kept for an allocation made while an exception
  // unwinds the stack: a destructor's (Asio posts a coroutine's destruction
  // from one), where a second bad_alloc would end the process.
  const std::size_t keep = std::uncaught_exceptions() > 0 ? 0 : 1;
  if (hold.owns_lock() && held.blocks.size() > keep) {
    // One block a failure: several threads that run short at once each
    // find some.
    delete[] held.blocks.back();
    held.blocks.pop_back();
    held.spent = true;
    return;  // new tries again, with the room released
  }
  // Nothing left to release: the allocation fails as it would have.
  throw std::bad_alloc();
}

}  // namespace

bool holdMemoryReserve(std::size_t bytes) {
  // One heap until shareHeaps() says otherwise: a thread's own arena
  // reserves 64 MiB of address space, which a run short of it cannot spare.
  (void)::mallopt(M_ARENA_MAX, 1);
  Reserve& held = reserve();
  {
    const std::lock_guard hold(held.lock);
    held.wanted = (bytes + kBlock - 1) / kBlock;
    held.blocks.reserve(held.wanted);
  }
  held.spent = true;
  refillMemoryReserve();
  std::set_new_handler(&spendReserve);
  return !held.spent.load();
}

void shareHeaps(unsigned busyThreads) {
  // Threads that allocate at once on one heap queue for its lock. A thread
  // whose own heap is short, or cannot be made, falls back on the first
  // one, where the reserve is.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, busyThreads)));
}

void refillMemoryReserve() noexcept {
  Reserve& held = reserve();
  if (!held.spent.load()) return;
  const std::lock_guard hold(held.lock);
  while (held.blocks.size() < held.wanted) {
    char* block = new (std::nothrow) char[kBlock];
    if (block == nullptr) return;  // not yet: the next refill tries again
    held.blocks.push_back(block);  // room reserved in held.blocks already
  }
  held.spent = false;
}

}  // namespace statprobe::cli
