// Detection: which status protocol the server at an address speaks, and what
// it says.
#pragma once

#include <string>

#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

struct Detection {
  Response response;
  std::string protocol;  // "source", "minecraft_udp" or "minecraft_tcp"
};

// Tries every known protocol at once against the request's address and keeps
// the answer of the highest priority. Returns only once every attempt has
// ended; each attempt is bounded by the request's time limit per operation.
// When nothing answered, the error is the one of the highest-priority
// protocol. With no protocol known it answers an empty Detection.
Result<Detection> Detect(const Request& request);

}  // namespace statprobe
