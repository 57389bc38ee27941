// SPDX-License-Identifier: MIT
#include "lossy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace statprobe::demo {

bool LossyFilter::dropsFirst(std::size_t index, const sockaddr_storage& peer, const uint8_t* request,
                             std::size_t size) {
  if (peer.ss_family != AF_INET) return false;
  const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
  // The type byte: after FF FF FF FF for Source, after FE FD for the
  // Minecraft query, the first byte otherwise.
  const uint8_t type = request[0] == 0xFF && size > 4 ? request[4] : request[0] == 0xFE && size > 2 ? request[2]
                                                                                                   : request[0];
  // Fleet ports are loopback addresses: the low 24 bits tell them apart.
  const uint64_t key = (uint64_t{index & 0xFFFF} << 48) | (uint64_t{ntohs(from.sin_port)} << 32) |
                       (uint64_t{ntohl(from.sin_addr.s_addr) & 0xFFFFFF} << 8) | type;
  if (seen_.size() >= kLossyMemory) seen_.clear();
  return seen_.insert(key).second;
}

}  // namespace statprobe::demo
