// SPDX-License-Identifier: MIT
#include "statprobe/statprobe.h"

#include "query.h"
#include "registry.h"

namespace statprobe {

Result<Detection> Detect(const Request& request) { return query(request, queryProtocols()); }

Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options) {
  // Without names the usual ones; the others are tried only when named.
  return queryMany(next, done, options,
                   options.Protocols.empty() ? queryProtocols() : internal::registeredProtocols());
}

}  // namespace statprobe
