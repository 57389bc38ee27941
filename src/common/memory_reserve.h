// SPDX-License-Identifier: MIT
// A little memory held back for the moment the rest runs out.
//
// Some clean-up needs memory itself: Asio posts the destruction of a
// coroutine it could not start, from a destructor, so a failed allocation
// there ends the process however the caller handles out-of-memory. With a
// reserve held, an allocation that fails releases a block of it and is
// tried again; once the reserve is spent failures throw std::bad_alloc as
// usual, for the callers that handle them (a target's "out of memory"),
// except where a throw would end the process: while an exception unwinds
// the stack, or inside a NoThrowAllocations scope. Those are served from a
// small pool of their own, which no other allocation can take, whatever
// other threads do meanwhile. refill() holds the reserve again once memory
// allows, so the next shortage finds it too.
//
// This file replaces the global operator new and delete of any program it
// is linked into. Process-wide: hold() once, early in main; any thread may
// call refill().
#pragma once

#include <cstddef>

namespace statprobe::cli {

// Holds a reserve of about bytes (at most 4 MiB); every thread then
// allocates from one heap, where the reserve is.
// False when not all of it could be held: the process is so short of
// memory that a failure's clean-up may find none, and should not start.
bool holdMemoryReserve(std::size_t bytes);

// Lets up to busyThreads heaps be made, one for each thread that allocates
// much at once; call it before those threads start.
void shareHeaps(unsigned busyThreads);

// Holds the reserve again if it was spent and memory allows; cheap when it
// was not spent.
void refillMemoryReserve() noexcept;

// Whether an allocation has had to spend the reserve since it was held.
bool memoryRanShort() noexcept;

// While one is alive on a thread, an allocation of that thread that finds
// no memory and no reserve is served from the pool rather than throwing:
// for clean-up that runs where an exception cannot pass (destructors, an
// event loop torn down). Allocations of up to 8 KiB, a few hundred at once.
class NoThrowAllocations {
 public:
  NoThrowAllocations() noexcept;
  ~NoThrowAllocations();
  NoThrowAllocations(const NoThrowAllocations&) = delete;
  NoThrowAllocations& operator=(const NoThrowAllocations&) = delete;
};

}  // namespace statprobe::cli
