// SPDX-License-Identifier: MIT
// statprobe-demo: a canned game server on loopback that answers the
// Minecraft status exchange (TCP), the Minecraft query (UDP) and the Source
// server query (UDP), so the tool can be tried and tested without a real
// server. It binds to 127.0.0.1 only and stops by itself.
//
//   statprobe-demo [-port N] [-ports COUNT] [-seconds S] [-protocols source,minecraft_udp,minecraft_tcp]
//                  [-fleet mixed|KIND,KIND...] [-threads N] [-lossy] [-query-state address|ip] [-stats]
//                  [-game NAME]
//
// -game NAME answers as that game's server would (game.h), and prints a
// second line "game NAME: PROTOCOLS on 127.0.0.1:QUERYPORT[,…]";
// -protocols takes the library's protocol names, or none (protocols.h);
// -fleet gives the ports parts to play (fleet.h); -lossy drops the first
// datagram of each kind (lossy.h); -query-state tells how the Minecraft
// query keeps its challenges (query_state.h); -threads spreads the ports
// over several loops (event_loop.h).
//
// With port 0 the system picks a free port; the chosen one is printed as
// "listening on 127.0.0.1:PORT" on standard output, flushed at once.
//
// With -ports COUNT (a fleet, for benchmarks) it answers the same on COUNT
// consecutive ports from -port on, TCP and UDP on each, and prints
// "listening on 127.0.0.1:FIRST-LAST"; with port 0 it finds a free range
// itself, below the system's ephemeral ports where there is room, else
// anywhere outside them. Every port holds two descriptors and every open
// connection one, so a fleet must fit the open-file limit, whose soft value
// is raised to the hard one at start: with a hard limit of 20,000, keep to
// about 5,000 ports a process and run several processes for more.
//
// -stats counts what comes (query handshakes, stat requests answered and
// refused, A2S_INFO requests, TCP connections) and prints it as one line
//   stats handshakes=N stat-answered=N stat-refused=N a2s-info=N tcp-connections=N
// on standard error when it stops, by its time running out or by SIGTERM or
// SIGINT (which then end it with status 0).
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "fleet.h"
#include "options.h"
#include "protocols.h"
#include "socket.h"

namespace statprobe::demo {
namespace {

// The soft open-file limit, raised to the hard one.
rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// SIGTERM and SIGINT as a descriptor that becomes readable when one comes,
// blocked first (in this thread, and so in every thread started after) so
// that neither ends the process; an empty Socket when that cannot be had.
Socket signalDescriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Socket();
  return Socket(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
}

int run(int argc, char** argv) {
  if (const auto unspoken = unspokenProtocol()) {
    std::fprintf(stderr,
                 "statprobe-demo: the library's protocol \"%.*s\" has no behaviour here: give it one in "
                 "demo/protocols.cpp\n",
                 static_cast<int>(unspoken->size()), unspoken->data());
    return 1;
  }
  const auto parsed = parseOptions(argc, argv);
  if (!parsed) return usage();
  const Options& options = *parsed;

  const rlim_t descriptors = raiseDescriptorLimit();
  std::vector<Port> ports;
  if (options.game) {
    ports = bindGame(*options.game, static_cast<uint16_t>(options.port));
    if (ports.empty()) {
      std::fprintf(stderr, "statprobe-demo: cannot listen as %s from 127.0.0.1:%ld: %s\n", options.game->Id.c_str(),
                   options.port, std::strerror(errno));
      return 1;
    }
  } else if (options.count == 0) {
    auto single = bindSinglePort(static_cast<uint16_t>(options.port), *options.fleet.front());
    if (!single) {
      std::fprintf(stderr, "statprobe-demo: cannot listen on 127.0.0.1:%ld: %s\n", options.port, std::strerror(errno));
      return 1;
    }
    ports.push_back(std::move(*single));
  } else {
    // Two descriptors a port, and room for connections and the loops.
    const auto needed = static_cast<rlim_t>(2 * options.count + 256 + options.threads);
    if (needed > descriptors) {
      std::fprintf(stderr,
                   "statprobe-demo: %ld ports need about %llu descriptors, the open-file limit is %llu: "
                   "split them over several processes\n",
                   options.count, static_cast<unsigned long long>(needed), static_cast<unsigned long long>(descriptors));
      return 1;
    }
    const auto size = static_cast<std::size_t>(options.count);
    ports = options.port == 0 ? bindFreeRange(size, options.fleet)
                              : bindRange(static_cast<uint16_t>(options.port), size, options.fleet).ports;
    if (ports.empty()) {
      std::fprintf(stderr, "statprobe-demo: cannot listen on %ld ports of 127.0.0.1 from %ld: %s\n", options.count,
                   options.port, std::strerror(errno));
      return 1;
    }
  }
  if (options.game) {
    std::printf("listening on 127.0.0.1:%u\n", ports.front().number);
    std::string query;
    const auto queryPorts = options.game->QueryPorts(ports.front().number);
    for (const uint16_t port : queryPorts.value()) {
      if (!query.empty()) query += ',';
      query += std::to_string(port);
    }
    std::printf("game %s: %s on 127.0.0.1:%s\n", options.game->Id.c_str(), protocolList(*options.game).c_str(),
                query.c_str());
  } else if (options.count == 0) {
    std::printf("listening on 127.0.0.1:%u\n", ports.front().number);
  } else {
    std::printf("listening on 127.0.0.1:%u-%u\n", ports.front().number, ports.back().number);
  }
  if (options.fleetGiven) std::printf("fleet %s\n", fleetText(options.fleet).c_str());
  std::fflush(stdout);

  const auto stop =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  Socket signals;
  if (options.stats && !(signals = signalDescriptor())) {
    std::fprintf(stderr, "statprobe-demo: cannot take signals: %s\n", std::strerror(errno));
    return 1;
  }
  const auto counts =
      serve(shares(std::move(ports), static_cast<std::size_t>(options.threads)), options.setup, stop, signals.fd());
  if (!counts) {
    std::fprintf(stderr, "statprobe-demo: cannot serve: %s\n", std::strerror(errno));
    return 1;
  }
  if (options.stats) {
    std::fprintf(stderr,
                 "stats handshakes=%llu stat-answered=%llu stat-refused=%llu a2s-info=%llu tcp-connections=%llu\n",
                 static_cast<unsigned long long>(counts->handshakes), static_cast<unsigned long long>(counts->statsAnswered),
                 static_cast<unsigned long long>(counts->statsRefused), static_cast<unsigned long long>(counts->sourceInfo),
                 static_cast<unsigned long long>(counts->tcpConnections));
  }
  return 0;
}

}  // namespace
}  // namespace statprobe::demo

int main(int argc, char** argv) { return statprobe::demo::run(argc, argv); }
