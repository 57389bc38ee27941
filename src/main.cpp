// SPDX-License-Identifier: MIT
// statprobe: asks one game server which status protocol it speaks and
// prints the answer as one JSON document.
#include <fcntl.h>
#include "statprobe/text.h"
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings.h"

namespace {

using statprobe::Error;
using statprobe::Result;
using statprobe::systemReason;

Result<void> writeAll(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor shared with a program that made it non-blocking.
      pollfd entry{fd, POLLOUT, 0};
      ::poll(&entry, 1, -1);
      continue;
    }
    return Error(systemReason(written < 0 ? errno : EIO));
  }
  return {};
}

// A failed write to standard error is not reported: there is nowhere left to report it.
void writeMessage(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

// A closed standard output or error would be taken by the first socket the
// detection opens, and the report or a message could reach the server.
// Their numbers are held by /dev/null instead; standard output read-only, so
// writing the report fails as it would have on the closed descriptor.
void holdClosedOutputs() {
  for (const auto& [fd, flags] : {std::pair{STDOUT_FILENO, O_RDONLY}, std::pair{STDERR_FILENO, O_WRONLY}}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", flags);
    if (held < 0 || held == fd) continue;
    ::dup2(held, fd);
    ::close(held);
  }
}

int run(std::span<const std::string_view> args, bool& reporting) {
  using namespace statprobe;
  const auto loaded = cli::loadSettings(args, cli::readEnvironment());
  if (const cli::Exit* exit = std::get_if<cli::Exit>(&loaded)) {
    writeMessage(exit->err);
    return exit->status;
  }
  const auto& settings = std::get<cli::Settings>(loaded);
  const Result<Detection> detection = Detect(cli::requestOf(settings));
  reporting = detection.ok();
  ReportSink out([](std::span<const char> bytes) { return writeAll(STDOUT_FILENO, bytes); });
  cli::Exit exit = cli::report(settings, detection, out);
  if (exit.status == 0 && ::close(STDOUT_FILENO) != 0) {
    exit = cli::writeFailure(Error(systemReason(errno)));
  }
  writeMessage(exit.err);
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedOutputs();
  bool reporting = false;
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    return run(args, reporting);
  } catch (const std::bad_alloc&) {
    // Fixed texts: nothing more can be allocated.
    writeMessage(reporting ? "failed to write the report: out of memory\n\n" : "failed to query: out of memory\n\n");
    return 2;
  }
}
