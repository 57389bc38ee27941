// SPDX-License-Identifier: MIT
// statprobe-batch: detects many game servers in one run, one result per
// server as soon as it completes, as NDJSON or in the Prometheus format.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/dns.h"
#include "statprobe/text.h"
#include "batch/options.h"
#include "batch/run.h"
#include "batch/status.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Every descriptor counts when there are thousands of targets in flight.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// A closed standard descriptor must not be taken by a file or socket the
// run opens: a closed standard input or output then fails every read or
// write as it would have, and a closed standard error swallows messages.
void holdStandardDescriptors() {
  const int unusable[] = {O_WRONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", unusable[fd] | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace statprobe;
  holdStandardDescriptors();
  raiseDescriptorLimit();

  const std::vector<std::string_view> args(argv, argv + argc);
  auto parsed = batch::parseCommandLine(args);
  if (const auto* exit = std::get_if<batch::CommandLineExit>(&parsed)) {
    writeAll(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const batch::Options& options = std::get<batch::Options>(parsed);

  std::string dnsServer;
  if (!options.dns.empty()) {
    auto resolved = batch::dnsServerOf(options.dns);
    if (!resolved.ok()) {
      std::string err = "invalid value \"" + options.dns + "\" for flag -dns: " + resolved.error().text() + "\n";
      batch::printUsage(err, args.empty() ? "statprobe-batch" : args.front());
      writeAll(STDERR_FILENO, err);
      return batch::kBadCommandLine;
    }
    dnsServer = std::move(resolved).value();
  }

  batch::DescriptorOutput out(STDOUT_FILENO);
  const auto toStandardError = [](std::string_view text) { writeAll(STDERR_FILENO, text); };
  batch::ProgressLine progress(::isatty(STDERR_FILENO) == 1, toStandardError, batch::ProgressLine::Clock::now());
  batch::RunContext context{out, toStandardError, progress};
  const int status = batch::runBatch(options, batch::manyOptionsOf(options, std::move(dnsServer)),
                                     &statprobe::DetectMany, context);
  // Some file systems report a failed write only when the file is closed.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    const std::string message = "failed to write the results: " + statprobe::systemReason(errno) + "\n";
    writeAll(STDERR_FILENO, message);
    return batch::kInputOrOutputFailed;
  }
  return status;
}
