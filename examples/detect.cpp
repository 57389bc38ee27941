// SPDX-License-Identifier: MIT
// Calls statprobe's detection in-process and prints a one-line summary and
// the report, as a server panel written in C++ would.
//
//   detect HOST PORT [TIMEOUT_MS]
#include <statprobe/report.h>
#include <statprobe/statprobe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  statprobe::Request request;
  request.IP = argv[1];
  request.Port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
  request.Timeout = std::chrono::milliseconds(argc > 3 ? std::strtol(argv[3], nullptr, 10) : 500);

  const auto detection = statprobe::Detect(request);
  if (!detection.ok()) {
    std::fprintf(stderr, "%s:%s is down: %s\n", argv[1], argv[2], detection.error().text().c_str());
    return 1;
  }
  const statprobe::Detection& found = detection.value();
  std::printf("%s answers %s: %lld of %lld players\n", found.response.Name.c_str(), found.protocol.c_str(),
              static_cast<long long>(found.response.Players.Current), static_cast<long long>(found.response.Players.Max));
  const auto report = statprobe::encodeJson({found.protocol, found.response});
  std::printf("%s\n", report.value().c_str());
  return 0;
}
