// SPDX-License-Identifier: MIT
// The process's table of descriptors, grown before it is needed.
//
// The kernel keeps a process's descriptors in one table, which it doubles
// (from 64 entries) when a descriptor past its end is opened. In a process
// of more than one thread it then waits for an RCU grace period
// (expand_fdtable's synchronize_rcu), tens of milliseconds on a busy
// machine, and every other thread that opens a descriptor meanwhile waits
// with it. A loop whose attempt opens the socket that crosses the end
// stands still that long with every exchange it has in flight, and with a
// short time limit their attempts pass their cap (Budget::AttemptCap)
// while this machine, not the server, was slow. The table never shrinks,
// so growing it once before the first exchange keeps every later open as
// quick as any.
#pragma once

#include <cstddef>

namespace statprobe::internal {

// Makes the table hold descriptor numbers below count, at most the soft
// limit of open descriptors. Leaves no descriptor open; does nothing when
// the table is that large already or no descriptor can be had for it.
// Called while the process has one thread it waits for nothing.
void growDescriptorTable(std::size_t count);

}  // namespace statprobe::internal
