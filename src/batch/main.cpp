// SPDX-License-Identifier: MIT
// statprobe-batch: detects many game servers in one run, one result per
// server as soon as it completes, as NDJSON or in the Prometheus format.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/dns.h"
#include "common/descriptors.h"
#include "statprobe/text.h"
#include "batch/options.h"
#include "batch/run.h"
#include "batch/status.h"

namespace {

// A failed write to standard error is not reported: there is nowhere left to report it.
void writeMessage(std::string_view text) { (void)statprobe::cli::writeAll(STDERR_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace statprobe;
  cli::holdStandardDescriptors();
  cli::raiseDescriptorLimit();

  const std::vector<std::string_view> args(argv, argv + argc);
  auto parsed = batch::parseCommandLine(args);
  if (const auto* exit = std::get_if<batch::CommandLineExit>(&parsed)) {
    writeMessage(exit->err);
    return exit->status;
  }
  const batch::Options& options = std::get<batch::Options>(parsed);

  std::string dnsServer;
  if (!options.dns.empty()) {
    auto resolved = batch::dnsServerOf(options.dns);
    if (!resolved.ok()) {
      std::string err = "invalid value \"" + options.dns + "\" for flag -dns: " + resolved.error().text() + "\n";
      batch::printUsage(err, args.empty() ? "statprobe-batch" : args.front());
      writeMessage(err);
      return batch::kBadCommandLine;
    }
    dnsServer = std::move(resolved).value();
  }

  batch::DescriptorOutput out(STDOUT_FILENO);
  const auto toStandardError = [](std::string_view text) { writeMessage(text); };
  batch::ProgressLine progress(::isatty(STDERR_FILENO) == 1, toStandardError, batch::ProgressLine::Clock::now());
  batch::RunContext context{out, toStandardError, progress};
  const int status = batch::runBatch(options, batch::manyOptionsOf(options, std::move(dnsServer)),
                                     &statprobe::DetectMany, context);
  // Some file systems report a failed write only when the file is closed.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    const std::string message = "failed to write the results: " + statprobe::systemReason(errno) + "\n";
    writeMessage(message);
    return batch::kInputOrOutputFailed;
  }
  return status;
}
