// SPDX-License-Identifier: MIT
#include "batch/status.h"

namespace statprobe::batch {

bool nameDidNotResolve(const Target& target, const Error& error) {
  // ok() is tested before address() is read, and a literal gives false whatever the error's kind.
  if (!target.IP.ok() || target.IP.address().literal) return false;
  return error.kind() == ErrorKind::Lookup;
}

}  // namespace statprobe::batch
