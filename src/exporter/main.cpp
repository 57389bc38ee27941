// SPDX-License-Identifier: MIT
// statprobe-exporter: probes game servers for Prometheus, one target per
// scrape of /probe?target=HOST[:PORT], on one thread and one event loop.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/descriptors.h"
#include "common/dns.h"
#include "common/game_list.h"
#include "exporter/options.h"
#include "exporter/server.h"

namespace {

namespace asio = boost::asio;
using namespace statprobe;

// A failed write to standard error is not reported: there is nowhere left to report it.
void writeMessage(std::string_view text) { (void)cli::writeAll(STDERR_FILENO, text); }

int run(std::span<const std::string_view> args) {
  const std::string_view programName = args.empty() ? "statprobe-exporter" : args.front();
  auto parsed = exporter::parseCommandLine(args);
  if (const auto* exit = std::get_if<exporter::CommandLineExit>(&parsed)) {
    writeMessage(exit->err);
    return exit->status;
  }
  exporter::Options& options = std::get<exporter::Options>(parsed);

  auto dnsServer = cli::dnsServerOf(options.dns);
  if (!dnsServer.ok()) {
    std::string err = dnsServer.error().text() + "\n";
    exporter::printUsage(err, programName);
    writeMessage(err);
    return exporter::kBadCommandLine;
  }

  // game= needs the list; it must be readable at start only when -games-file names a file.
  cli::GameCatalog catalog(options.gamesFile);
  if (auto games = catalog.get(); games.ok()) {
    options.games = std::move(games).value();
  } else if (!options.gamesFile.empty()) {
    writeMessage(std::string(programName) + ": " + games.error().text() + "\n");
    return exporter::kBadCommandLine;
  } else {
    options.gamesError = games.error().text();
  }

  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context loop(1);
  auto made = exporter::Server::Create(loop.get_executor(), options, dnsServer.value(), writeMessage);
  if (!made.ok()) {
    writeMessage(std::string(programName) + ": " + made.error().text() + "\n");
    return exporter::kCannotStart;
  }
  exporter::Server& server = *made.value();
  asio::signal_set signals(loop, SIGTERM, SIGINT);
  bool drained = true;
  signals.async_wait([&](const boost::system::error_code& failed, int) {
    if (failed) return;
    server.Stop([&](bool all) {
      drained = all;
      loop.stop();
    });
  });
  server.Start();
  writeMessage(std::string(programName) + ": listening on " + server.listeningOn() + "\n");
  loop.run();
  // Connections that outlived the grace still have coroutines suspended
  // on the loop; ending here leaves nothing half torn down.
  if (!drained) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::holdStandardDescriptors();
  cli::raiseDescriptorLimit();
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    return run(args);
  } catch (const std::bad_alloc&) {
    writeMessage("statprobe-exporter: out of memory\n");
    return exporter::kCannotStart;
  } catch (...) {
    writeMessage("statprobe-exporter: unexpected failure\n");
    return exporter::kCannotStart;
  }
}
