// SPDX-License-Identifier: MIT
#include "batch/status.h"

#include <string>

namespace statprobe::batch {

bool nameDidNotResolve(const Target& target, const Error& error) {
  if (target.IP.empty() || target.IP[0] == '[') return false;
  const std::string lookup = "lookup " + target.IP + ": ";
  const std::string& text = error.text();
  return text.rfind(lookup, 0) == 0 || text.find(": " + lookup) != std::string::npos;
}

}  // namespace statprobe::batch
