// SPDX-License-Identifier: MIT
// statprobe: asks one game server which status protocol it speaks and
// prints the answer as one JSON document.
#include <unistd.h>

#include <cerrno>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/descriptors.h"
#include "settings.h"
#include "internal/text.h"

namespace {

namespace cli = statprobe::cli;
using statprobe::Error;
using statprobe::Result;
using statprobe::systemReason;

// A failed write to standard error is not reported: there is nowhere left to report it.
void writeMessage(std::string_view text) { (void)cli::writeAll(STDERR_FILENO, text); }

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
  ReportSink out([](std::span<const char> bytes) {
    return cli::writeAll(STDOUT_FILENO, std::string_view(bytes.data(), bytes.size()));
  });
  cli::Exit exit = cli::report(settings, detection, out);
  if (exit.status == 0 && ::close(STDOUT_FILENO) != 0) {
    exit = cli::writeFailure(Error(systemReason(errno)));
  }
  writeMessage(exit.err);
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  statprobe::cli::holdStandardDescriptors();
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
