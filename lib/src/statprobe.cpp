// SPDX-License-Identifier: MIT
#include "statprobe/statprobe.h"

#include "query.h"
#include "registry.h"

namespace statprobe {

Result<Detection> Detect(const Request& request) { return query(request, queryProtocols()); }

std::optional<std::string> MessageOfTheDay(const Detection& detection) {
  return std::visit(
      [](const auto& raw) -> std::optional<std::string> {
        if constexpr (requires { MessageOfTheDay(raw); }) {
          return MessageOfTheDay(raw);
        } else {
          return std::nullopt;
        }
      },
      detection.response.Raw);
}

Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options) {
  // Without names the usual ones; the others are tried only when named.
  return queryMany(next, done, options,
                   options.Protocols.empty() ? queryProtocols() : internal::registeredProtocols());
}

}  // namespace statprobe
