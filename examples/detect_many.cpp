// SPDX-License-Identifier: MIT
// Asks many servers at once from one thread, as a server list would: reads
// HOST:PORT lines from standard input, at most 64 in flight, and prints one
// line per server as soon as it is known.
//
//   detect_many [TIMEOUT_MS] < servers.txt
#include <statprobe/statprobe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  statprobe::ManyOptions options;
  options.Timeout = std::chrono::milliseconds(argc > 1 ? std::strtol(argv[1], nullptr, 10) : 500);
  options.Parallel = 64;

  // Targets are pulled only when a slot is free, so the list can be endless.
  const statprobe::TargetSource next = []() -> std::optional<statprobe::Target> {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto colon = line.rfind(':');
      if (line.empty() || colon == std::string::npos) continue;
      const auto port = static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
      return statprobe::Target{.IP = line.substr(0, colon), .Port = port, .Label = line};
    }
    return std::nullopt;
  };
  int down = 0;
  const statprobe::OutcomeSink done = [&down](statprobe::Outcome&& outcome) {
    const auto& label = outcome.target.Label;
    if (!outcome.detection.ok()) {
      ++down;
      std::printf("%s down: %s\n", label.c_str(), outcome.detection.error().text().c_str());
      return;
    }
    const auto& found = outcome.detection.value();
    const auto ms = std::chrono::duration<double, std::milli>(outcome.latency).count();
    std::printf("%s %s %lld/%lld %.2f ms\n", label.c_str(), found.protocol.c_str(),
                static_cast<long long>(found.response.Players.Current),
                static_cast<long long>(found.response.Players.Max), ms);
  };
  if (auto ran = statprobe::DetectMany(next, done, options); !ran.ok()) {
    std::fprintf(stderr, "%s\n", ran.error().text().c_str());
    return 2;
  }
  return down == 0 ? 0 : 1;
}
