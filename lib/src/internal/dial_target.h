// SPDX-License-Identifier: MIT
// Where a dial goes, in the one form the engine and a connection take: a
// host as messages name it ("HOST" of "dial udp HOST:PORT: …"), and either
// the addresses of an IP literal or the name to look up; or why its text
// names no host, which every dial of it then fails with.
//
// A host of the strict syntax (statprobe/address.h) is one as it is parsed,
// at no cost. The single command's looser rules for a host as a user typed
// it live here alone (Typed), in front of the engine, so the engine and the
// connection have one dial path for both.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statprobe/address.h"

namespace statprobe::internal {

struct DialTarget {
  DialTarget() = default;
  // A host parsed by the strict syntax: its literal, or its name, named in
  // messages as written. Its port is not the dial's, which is the caller's.
  DialTarget(Address parsed) : host(std::move(parsed)) {}

  // A host as a user typed it, by the single command's rules: "HOST:PORT"
  // is split by the host-and-port rules (a host holding colons must be in
  // square brackets, which go), what the system's resolver reads as an
  // address is one (inet_aton's forms, an IPv6 zone; the empty host is the
  // local system's own addresses), and anything else is a name to look up
  // as it is. A text that breaks the host-and-port rules is malformed:
  // "missing ']' in address", "too many colons in address",
  // "unexpected '[' in address", "unexpected ']' in address" or
  // "missing port in address". Messages name it as typed. port: the dial's,
  // kept in host.port.
  static DialTarget Typed(std::string_view typed, uint16_t port);

  // The name a lookup asks for, when the host is no literal.
  const std::string& name() const { return lookupName ? *lookupName : host.host; }

  // host.host names the host in messages; a literal's address is host.ip
  // unless literals says otherwise; a name is looked up as name().
  Address host;
  // The looser rules only: the name to look up where it is not host.host
  // ("[mc.test]" asks for "mc.test"), a literal's addresses where host.ip
  // cannot say them (a zone, the local system's several), and why the text
  // names no host.
  std::optional<std::string> lookupName;
  std::vector<boost::asio::ip::address> literals;
  std::optional<std::string> malformed;
};

}  // namespace statprobe::internal
