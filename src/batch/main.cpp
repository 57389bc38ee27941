// SPDX-License-Identifier: MIT
// statprobe-batch: detects many game servers in one run, one result per
// server as soon as it completes, as NDJSON or in the Prometheus format.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/favicons.h"
#include "batch/options.h"
#include "batch/run.h"
#include "batch/status.h"
#include "batch/threads.h"
#include "common/descriptors.h"
#include "common/dns.h"
#include "common/game_list.h"
#include "common/options.h"
#include "common/memory_reserve.h"
#include "internal/text.h"

namespace {

// Enough for the clean-up that an allocation which failed still needs.
constexpr std::size_t kMemoryReserve = 1024 * 1024;

// A failed write to standard error is not reported: there is nowhere left to report it.
void writeMessage(std::string_view text) { (void)statprobe::cli::writeAll(STDERR_FILENO, text); }

// The signal that stops the run, set from the signal handler.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int number) {
  int expected = 0;
  stopSignal.compare_exchange_strong(expected, number);
}

void stopOnSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking write of the line in progress ends by itself.
  for (const int number : {SIGINT, SIGTERM}) ::sigaction(number, &action, nullptr);
}

// Whether standard output and standard error are the one terminal.
bool sameTerminal() {
  struct stat out {}, err {};
  return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace statprobe;
  cli::holdStandardDescriptors();
  cli::raiseDescriptorLimit();
  const bool reserveHeld = cli::holdMemoryReserve(kMemoryReserve);

  const std::vector<std::string_view> args(argv, argv + argc);
  auto parsed = batch::parseCommandLine(args);
  if (const auto* exit = std::get_if<batch::CommandLineExit>(&parsed)) {
    writeMessage(exit->err);
    return exit->status;
  }
  const batch::Options& options = std::get<batch::Options>(parsed);
  if (!reserveHeld) {
    // So short that the first failed allocation could end the process
    // mid-run: better not to start.
    writeMessage("out of memory\n");
    return batch::kInputOrOutputFailed;
  }

  auto dnsServer = cli::dnsServerOf(options.dns);
  if (!dnsServer.ok()) {
    std::string err = dnsServer.error().text() + "\n";
    batch::printUsage(err, args.empty() ? "statprobe-batch" : args.front());
    writeMessage(err);
    return batch::kBadCommandLine;
  }

  // The game list: a line may name its game, so it is read for every run;
  // it must be readable only where the command line needs it.
  cli::GameCatalog catalog(options.gamesFile);
  auto games = catalog.get();
  if (!games.ok() && (options.listGames || !options.game.empty() || !options.gamesFile.empty())) {
    writeMessage("statprobe-batch: " + games.error().text() + "\n");
    return batch::kBadCommandLine;
  }
  if (options.listGames) {
    if (!cli::writeAll(STDOUT_FILENO, cli::gamesListing(*games.value())).ok()) return batch::kInputOrOutputFailed;
    return batch::kAllAnswered;
  }
  if (!options.game.empty()) {
    if (auto usable = games.value()->Usable(options.game); !usable.ok()) {
      std::string err = cli::invalidValue(options.game, "game", usable.error().text()) + "\n";
      batch::printUsage(err, args.empty() ? "statprobe-batch" : args.front());
      writeMessage(err);
      return batch::kBadCommandLine;
    }
  }

  std::optional<batch::FaviconStore> favicons;
  if (options.favicons == batch::FaviconMode::Directory) {
    auto directory = batch::DirectoryIcons::Open(options.faviconDirectory);
    if (!directory.ok()) {
      std::string err = "invalid value " + quote(options.faviconDirectory) + " for flag -favicons: " +
                        directory.error().text() + "\n";
      batch::printUsage(err, args.empty() ? "statprobe-batch" : args.front());
      writeMessage(err);
      return batch::kBadCommandLine;
    }
    favicons.emplace(options.favicons, std::move(directory).value());
  } else if (options.favicons == batch::FaviconMode::Drop) {
    favicons.emplace(options.favicons);
  }

  stopOnSignals();

  batch::DescriptorOutput out(STDOUT_FILENO);
  const auto toStandardError = [](std::string_view text) { writeMessage(text); };
  batch::ProgressLine progress(batch::drawsProgress(options.progress, STDOUT_FILENO, STDERR_FILENO), toStandardError,
                               batch::ProgressLine::Clock::now());
  batch::RunContext context{out, toStandardError, progress};
  context.progressSharesOutput = sameTerminal();
  context.stopSignal = &stopSignal;
  if (favicons) context.favicons = &*favicons;
  if (games.ok()) {
    context.games = games.value().get();
  } else {
    context.gamesError = games.error().text();
  }
  // Each loop allocates at its own pace; the reader and writer little.
  if (options.threads > 1) cli::shareHeaps(options.threads + 1);
  const batch::ThreadSettings threads{.threads = options.threads, .stop = &stopSignal, .halt = &context.halt,
                                       .enough = &context.enough};
  const batch::Engine engine = [&threads](const TargetSource& next, const OutcomeSink& done, const ManyOptions& many,
                                          const batch::Tick& tick) {
    return batch::detectOnThreads(next, done, many, tick, threads);
  };
  int status = batch::kInputOrOutputFailed;
  try {
    ManyOptions many = batch::manyOptionsOf(options, std::move(dnsServer).value());
    if (games.ok()) many.Games = games.value();
    status = batch::runBatch(options, many, engine, context);
  } catch (const std::bad_alloc&) {
    // Not even the run's own state fit: nothing was detected.
    writeMessage("out of memory\n");
  }
  // Stopped: the line in progress is whole, the progress line gone; the
  // loops' threads are not waited for.
  if (stopSignal.load() != 0) ::_exit(status);
  // Some file systems report a failed write only when the file is closed.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    const std::string message = "failed to write the results: " + statprobe::systemReason(errno) + "\n";
    writeMessage(message);
    return batch::kInputOrOutputFailed;
  }
  return status;
}
