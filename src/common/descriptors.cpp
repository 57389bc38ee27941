// SPDX-License-Identifier: MIT
#include "common/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "internal/text.h"

namespace statprobe::cli {

// Wraps plain POSIX calls that write output and prepare the process's descriptors. The functions
// share no state, but holdStandardDescriptors relies on open() choosing the lowest free number, so
// it has to run before other descriptors are opened.
Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, -1);
      continue;
    }
    // A write of zero bytes sets no errno, so EIO stands in and the loop cannot spin.
    return Error(systemReason(written < 0 ? errno : EIO));
  }
  return {};
}

void holdStandardDescriptors() {
  const int unusable[] = {O_WRONLY, O_RDONLY, O_WRONLY};
  // Going upwards keeps the lower numbers taken, so with 1 closed open() normally returns 1 itself
  // and no dup2 is needed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", unusable[fd] | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace statprobe::cli
