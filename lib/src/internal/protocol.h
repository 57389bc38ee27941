// The contract every game protocol fulfils. A protocol is a stateless value:
// the engine asks it for its constants, opens a connection of its network
// kind, and lends that connection to Execute.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/network_helper.h"
#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe::internal {

class Protocol {
 public:
  virtual ~Protocol() = default;

  // Used when the request's port is 0.
  virtual uint16_t DefaultPort() const = 0;
  // Runs the whole exchange over the open connection and decodes the answer.
  // Every failure, a malformed answer included, comes back as the error.
  // Neither opens nor closes the connection.
  virtual Result<Response> Execute(NetworkHelper helper) const = 0;
  // The name the report prints for the answering protocol.
  virtual std::string_view Name() const = 0;
  // "tcp" or "udp".
  virtual std::string_view Network() const = 0;
  // Among protocols that answered, a larger number wins.
  virtual uint16_t Priority() const = 0;
};

}  // namespace statprobe::internal
