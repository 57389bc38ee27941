// SPDX-License-Identifier: MIT
#include "statprobe/statprobe.h"

#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "query.h"

namespace statprobe {

std::span<const internal::Protocol* const> queryProtocols() {
  static const internal::SourceQuery source;
  static const internal::MinecraftUDP minecraftUdp;
  static const internal::MinecraftTCP minecraftTcp;
  static const internal::Protocol* const registry[] = {&source, &minecraftUdp, &minecraftTcp};
  return registry;
}

Result<Detection> Detect(const Request& request) { return query(request, queryProtocols()); }

Result<void> DetectMany(const TargetSource& next, const OutcomeSink& done, const ManyOptions& options) {
  return queryMany(next, done, options, queryProtocols());
}

}  // namespace statprobe
