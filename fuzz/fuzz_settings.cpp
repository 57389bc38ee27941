// SPDX-License-Identifier: MIT
// The command line on any arguments and environment: settled settings, or
// an exit with status 0, 1 or 2 and a message that ends with the usage text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Zero bytes split the input: three variables, then the arguments.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  while (fields.size() < 3) fields.emplace_back();
  const statprobe::cli::Environment environment{fields[0], fields[1], fields[2]};
  std::vector<std::string_view> args{"statprobe"};
  for (std::size_t i = 3; i < fields.size(); ++i) args.push_back(fields[i]);

  const auto outcome = statprobe::cli::loadSettings(args, environment);
  if (const auto* exit = std::get_if<statprobe::cli::Exit>(&outcome)) {
    std::string usage;
    statprobe::cli::printUsage(usage, "statprobe");
    if (exit->status < 0 || exit->status > 2) std::abort();
    if (exit->err.size() < usage.size() || exit->err.compare(exit->err.size() - usage.size(), usage.size(), usage) != 0) {
      std::abort();
    }
  } else {
    const auto& settings = std::get<statprobe::cli::Settings>(outcome);
    if (settings.IP.empty() || settings.PORT == 0 || settings.TIMEOUT < 0) std::abort();
  }
  return 0;
}
