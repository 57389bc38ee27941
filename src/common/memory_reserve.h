// SPDX-License-Identifier: MIT
// A little memory held back for the moment the rest runs out.
//
// Some clean-up needs memory itself: Asio posts the destruction of a
// coroutine it could not start, from a destructor, so a failed allocation
// there ends the process however the caller handles out-of-memory. With a
// reserve held, an allocation that fails releases a block of it and is
// tried again (the standard new-handler), so that clean-up goes through;
// once the reserve is spent failures throw std::bad_alloc as usual, for the
// callers that handle them (a target's "out of memory"). refill() holds the
// reserve again once memory allows, so the next shortage finds it too.
//
// Process-wide, as the new-handler is: hold() once, early in main; any
// thread may call refill().
#pragma once

#include <cstddef>

namespace statprobe::cli {

// Holds a reserve of about bytes and installs the new-handler that spends
// it; every thread then allocates from one heap, where the reserve is.
// False when not all of it could be held: the process is so short of
// memory that a failure's clean-up may find none, and should not start.
bool holdMemoryReserve(std::size_t bytes);

// Lets up to busyThreads heaps be made, one for each thread that allocates
// much at once; call it before those threads start.
void shareHeaps(unsigned busyThreads);

// Holds the reserve again if it was spent and memory allows; cheap when it
// was not spent.
void refillMemoryReserve() noexcept;

}  // namespace statprobe::cli
