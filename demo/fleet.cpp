// SPDX-License-Identifier: MIT
#include "fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace statprobe::demo {
namespace {

constexpr std::string_view kMixedFleet =
    "java-udp-filtered,java-udp-closed,java-udp-filtered,source,java-udp-filtered,"
    "dead,java-udp-filtered,java-udp-closed,java-udp-filtered,source";

// A TCP socket bound to the port, listening unless the port refuses
// connections; a UDP socket bound to it, connected to itself when the port
// is to be unreachable (no datagram from anyone else is then delivered to
// it, so the kernel answers port unreachable, and the port stays taken).
Socket bindLoopback(int type, uint16_t port, bool closed) {
  Socket socket(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return socket;
  // Only the listener may reuse an address: on UDP the option would let two
  // servers share one port.
  if (type == SOCK_STREAM) {
    const int yes = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
  if (type == SOCK_STREAM && !closed && ::listen(socket.fd(), 65535) != 0) return Socket();
  if (type == SOCK_DGRAM && closed &&
      ::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Socket();
  }
  return socket;
}

uint16_t boundPort(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::optional<Port> bindPort(uint16_t number, const Kind& kind) {
  Port port{number, bindLoopback(SOCK_STREAM, number, kind.tcp == TcpPlay::Refuse), Socket(), &kind};
  if (!port.tcp) return std::nullopt;
  port.number = boundPort(port.tcp);
  port.udp = bindLoopback(SOCK_DGRAM, port.number, kind.udp == UdpPlay::Unreachable);
  if (!port.udp) return std::nullopt;
  return port;
}

// A free range of count ports starting in [low, high - count], searched from
// a random start: a taken port moves the search past it, wrapping around.
std::vector<Port> bindFreeRangeIn(long low, long high, std::size_t count, const std::vector<const Kind*>& fleet,
                                  std::mt19937& pick) {
  const long starts = high - low - static_cast<long>(count) + 1;
  if (starts <= 0) return {};
  const long offset = std::uniform_int_distribution<long>(0, starts - 1)(pick);
  for (long scanned = 0; scanned < starts;) {
    auto range = bindRange(static_cast<uint16_t>(low + (offset + scanned) % starts), count, fleet);
    if (!range.ports.empty()) return std::move(range.ports);
    scanned += static_cast<long>(range.failedAt) + 1;
  }
  return {};
}

}  // namespace

std::vector<const Kind*> parseFleet(std::string_view list) {
  if (list == "mixed") list = kMixedFleet;
  std::vector<const Kind*> fleet;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return k.name == name; });
    if (found == std::end(kKinds)) return {};
    fleet.push_back(found);
    if (comma == std::string_view::npos) return fleet;
    list.remove_prefix(comma + 1);
  }
}

std::string fleetText(const std::vector<const Kind*>& fleet) {
  std::string text;
  for (const Kind* kind : fleet) {
    if (!text.empty()) text += ',';
    text += kind->name;
  }
  return text;
}

std::optional<Port> bindSinglePort(uint16_t number, const Kind& kind) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto port = bindPort(number, kind)) return port;
    if (number != 0) break;
  }
  return std::nullopt;
}

BoundRange bindRange(uint16_t first, std::size_t count, const std::vector<const Kind*>& fleet) {
  BoundRange range;
  range.ports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto port = bindPort(static_cast<uint16_t>(first + i), *fleet[i % fleet.size()]);
    if (!port) return {{}, i};
    range.ports.push_back(std::move(*port));
  }
  return range;
}

std::vector<Port> bindFreeRange(std::size_t count, const std::vector<const Kind*>& fleet) {
  long ephemeralLow = 32768, ephemeralHigh = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeralLow >> ephemeralHigh;
  std::mt19937 pick(std::random_device{}());
  const std::pair<long, long> areas[] = {
      {std::min(10000L, ephemeralLow), ephemeralLow}, {ephemeralHigh + 1, 65536}, {1024, std::min(10000L, ephemeralLow)}};
  for (const auto& [low, high] : areas) {
    auto ports = bindFreeRangeIn(low, high, count, fleet, pick);
    if (!ports.empty()) return ports;
  }
  return {};
}

}  // namespace statprobe::demo
