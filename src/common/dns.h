// SPDX-License-Identifier: MIT
// The -dns value as the engine takes it: an IP literal and a port.
#pragma once

#include <string>
#include <string_view>

#include "statprobe/result.h"

namespace statprobe::cli {

// HOST[:PORT] (port 53 when none is written) as "IP:PORT" or
// "[IPv6]:PORT". A host name is looked up once with the system's resolver;
// a literal needs no lookup.
Result<std::string> dnsServerOf(std::string_view value);

}  // namespace statprobe::cli
