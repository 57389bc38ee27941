// SPDX-License-Identifier: MIT
// How: F_DUPFD takes the lowest free number at or above the one it is
// given, so a duplicate asked for at count - 1 makes the kernel grow the
// table to hold it; the duplicate is closed at once.
#include "internal/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace statprobe::internal {

void growDescriptorTable(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  std::size_t most = std::min<std::size_t>(count, INT_MAX);
  if (limit.rlim_cur != RLIM_INFINITY) most = std::min<std::size_t>(most, limit.rlim_cur);
  if (most == 0) return;
  const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (held < 0) return;
  const int last = ::fcntl(held, F_DUPFD_CLOEXEC, static_cast<int>(most - 1));
  if (last >= 0) ::close(last);
  ::close(held);
}

}  // namespace statprobe::internal
