// SPDX-License-Identifier: MIT
// The standard descriptors as every front end treats them: whole writes,
// and closed ones held so that no socket or file can take their numbers.
#pragma once

#include <string_view>

#include "statprobe/result.h"

namespace statprobe::cli {

// Writes all of text to fd, across short writes, EINTR, and EAGAIN of a
// descriptor another program made non-blocking (it waits until fd takes
// more). The error is the system's reason ("no space left on device"); a
// write that takes nothing is "input/output error".
Result<void> writeAll(int fd, std::string_view text);

// A closed standard input, output or error would be taken by the first
// socket or file the process opens, and a report or a message could reach
// a server. Each closed one is held by /dev/null, opened so that it fails
// as the closed descriptor would have: standard input write-only (reads
// fail), standard output read-only (writes fail), standard error
// write-only (messages vanish). Call it first thing in main.
void holdStandardDescriptors();

// Raises the soft limit of open descriptors to the hard limit: every
// descriptor counts with thousands of targets or clients at once.
void raiseDescriptorLimit();

}  // namespace statprobe::cli
