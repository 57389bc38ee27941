// SPDX-License-Identifier: MIT
// One protocol's part in the demo server, as its replies file declares it
// (kNameSpeaker beside the functions it names): the library's registry name
// and the stateless answers it gives. protocols.h lists them; a protocol
// new to the demo is its replies file and one line there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"

namespace statprobe::demo {

struct Speaker {
  // The library's registry name.
  std::string_view protocol;
  // Whether a datagram (of one byte or more) is this protocol's to answer,
  // and the datagrams that answer it to port, in order (none, for a request
  // it takes in silence). Both nullptr for a protocol that answers nothing
  // on UDP, or whose answers keep state (the event loop's own).
  bool (*claims)(const uint8_t* request, std::size_t size) = nullptr;
  std::vector<Bytes> (*replies)(const uint8_t* request, std::size_t size, uint16_t port) = nullptr;
  // On a TCP client's input: takes what is this protocol's whole off its
  // front and appends the answers to out, returning true; false, with
  // nothing changed, for input that is not its own. nullptr for a protocol
  // that answers nothing on TCP.
  bool (*stream)(Bytes& pending, Bytes& out) = nullptr;
};

// reply alone, or nothing when it is empty.
inline std::vector<Bytes> oneReply(Bytes reply) {
  if (reply.empty()) return {};
  std::vector<Bytes> replies;
  replies.push_back(std::move(reply));
  return replies;
}

}  // namespace statprobe::demo
