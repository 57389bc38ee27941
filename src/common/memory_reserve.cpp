// SPDX-License-Identifier: MIT
// How: operator new is this file's own. It takes memory from malloc; when
// malloc fails it frees one block of the reserve and tries again, and with
// the reserve spent it throws, except where a throw would end the process
// (an exception unwinds, or a NoThrowAllocations scope is open): there it
// serves the allocation from a pool of fixed slots that nothing else can
// take. operator delete gives a slot back to the pool, anything else to
// free. The reserve's blocks come from malloc itself, so holding them again
// never re-enters operator new.
#include "common/memory_reserve.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace statprobe::cli {
namespace {

// Blocks under the allocator's threshold for mapping, so what is released
// stays in the heap for the allocations that need it next.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMaxBlocks = 64;

struct Reserve {
  std::mutex lock;
  std::array<void*, kMaxBlocks> blocks{};
  std::size_t held = 0;
  std::size_t wanted = 0;
  std::atomic<bool> spent{false};
  std::atomic<bool> ranShort{false};  // spent at least once since it was first held
};

// Constant-initialised: usable by the first allocation of the process.
constinit Reserve reserve;

// Frees one block; false when none is left.
bool spendBlock() noexcept {
  if (reserve.wanted == 0) return false;
  const std::lock_guard hold(reserve.lock);
  if (reserve.held == 0) return false;
  std::free(reserve.blocks[--reserve.held]);
  reserve.blocks[reserve.held] = nullptr;
  reserve.spent = true;
  reserve.ranShort = true;
  return true;
}

// Fixed slots in two sizes: a posted handler, an operation, a small frame
// in the small ones; the rest in the large.
struct Pool {
  static constexpr std::size_t kSmall = 256;
  static constexpr std::size_t kSmallCount = 1024;
  static constexpr std::size_t kLarge = 8192;
  static constexpr std::size_t kLargeCount = 32;

  alignas(std::max_align_t) unsigned char small[kSmallCount][kSmall];
  alignas(std::max_align_t) unsigned char large[kLargeCount][kLarge];
  std::mutex lock;
  std::array<bool, kSmallCount> smallUsed{};
  std::array<bool, kLargeCount> largeUsed{};

  bool owns(const void* pointer) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(pointer);
    const auto begin = reinterpret_cast<std::uintptr_t>(&small[0][0]);
    const auto end = reinterpret_cast<std::uintptr_t>(&large[kLargeCount - 1][0]) + kLarge;
    return at >= begin && at < end;
  }

  void* take(std::size_t bytes) noexcept {
    const std::lock_guard hold(lock);
    if (bytes <= kSmall) {
      for (std::size_t i = 0; i < kSmallCount; ++i) {
        if (!smallUsed[i]) {
          smallUsed[i] = true;
          return small[i];
        }
      }
    }
    if (bytes <= kLarge) {
      for (std::size_t i = 0; i < kLargeCount; ++i) {
        if (!largeUsed[i]) {
          largeUsed[i] = true;
          return large[i];
        }
      }
    }
    return nullptr;
  }

  void give(void* pointer) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(pointer);
    const std::lock_guard hold(lock);
    const auto smallBegin = reinterpret_cast<std::uintptr_t>(&small[0][0]);
    const auto largeBegin = reinterpret_cast<std::uintptr_t>(&large[0][0]);
    if (at >= largeBegin) {
      largeUsed[(at - largeBegin) / kLarge] = false;
    } else {
      smallUsed[(at - smallBegin) / kSmall] = false;
    }
  }
};

constinit Pool pool{};

thread_local int noThrowDepth = 0;

bool throwWouldEndTheProcess() noexcept { return noThrowDepth > 0 || std::uncaught_exceptions() > 0; }

[[maybe_unused]] void* allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  while (true) {
    if (void* memory = std::malloc(bytes)) return memory;
    if (spendBlock()) continue;  // tried again, with the room released
    if (throwWouldEndTheProcess()) {
      if (void* memory = pool.take(bytes)) return memory;
    }
    throw std::bad_alloc();
  }
}

[[maybe_unused]] void release(void* memory) noexcept {
  if (memory == nullptr) return;
  if (pool.owns(memory)) {
    pool.give(memory);
  } else {
    std::free(memory);
  }
}

}  // namespace

NoThrowAllocations::NoThrowAllocations() noexcept { ++noThrowDepth; }
NoThrowAllocations::~NoThrowAllocations() { --noThrowDepth; }

bool holdMemoryReserve(std::size_t bytes) {
  // One heap until shareHeaps() says otherwise: a thread's own arena
  // reserves 64 MiB of address space, which a run short of it cannot spare.
  (void)::mallopt(M_ARENA_MAX, 1);
  {
    const std::lock_guard hold(reserve.lock);
    reserve.wanted = std::min(kMaxBlocks, (bytes + kBlock - 1) / kBlock);
  }
  reserve.spent = true;
  refillMemoryReserve();
  return !reserve.spent.load();
}

void shareHeaps(unsigned busyThreads) {
  // Threads that allocate at once on one heap queue for its lock. A thread
  // whose own heap is short, or cannot be made, falls back on the first
  // one, where the reserve is.
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, busyThreads)));
}

bool memoryRanShort() noexcept { return reserve.ranShort.load(); }

void refillMemoryReserve() noexcept {
  if (!reserve.spent.load()) return;
  const std::lock_guard hold(reserve.lock);
  while (reserve.held < reserve.wanted) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) return;  // not yet: the next refill tries again
    reserve.blocks[reserve.held++] = block;
  }
  reserve.spent = false;
}

}  // namespace statprobe::cli

// The replaceable allocation functions; the nothrow, sized and array forms
// of libstdc++ call these two. Not under AddressSanitizer, whose own
// operator new must see every allocation (and whose allocator does not run
// short as a limited heap does: the reserve is held, and never needed).
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t bytes) { return statprobe::cli::allocate(bytes); }
void* operator new[](std::size_t bytes) { return statprobe::cli::allocate(bytes); }
void operator delete(void* memory) noexcept { statprobe::cli::release(memory); }
void operator delete[](void* memory) noexcept { statprobe::cli::release(memory); }
void operator delete(void* memory, std::size_t) noexcept { statprobe::cli::release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { statprobe::cli::release(memory); }
#endif
