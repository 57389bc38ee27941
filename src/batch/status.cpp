// SPDX-License-Identifier: MIT
#include "batch/status.h"

namespace statprobe::batch {

bool nameDidNotResolve(const Target& target, const Error& error) {
  if (target.IP.empty() || target.IP[0] == '[') return false;
  return error.kind() == ErrorKind::Lookup;
}

}  // namespace statprobe::batch
