// SPDX-License-Identifier: MIT
// The -dns option of both commands, in one place: its value read once
// (HOST[:PORT], a host name allowed), and the server the engine takes,
// found from it once before the command starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "statprobe/address.h"
#include "statprobe/result.h"

namespace statprobe::cli {

// The -dns value as given and as parsed; not given when the text is empty.
struct DnsOption {
  std::string given;
  Address address;

  bool empty() const { return given.empty(); }
  friend bool operator==(const DnsOption& option, std::string_view text) { return option.given == text; }
};

// Reads the value of flag -NAME into option: the message, as the options
// word every refused value, when it is no HOST[:PORT].
std::optional<std::string> readDnsOption(std::string_view value, std::string_view name, DnsOption& option);

// The server the engine asks: none when -dns was not given; a literal as it
// was parsed, port 53 when none was written; a host name looked up once
// with the system's resolver. The error is the whole message line, without
// its line feed, that the command prints before its usage:
// `invalid value "TEXT" for flag -dns: lookup NAME: REASON`.
Result<NameServer> dnsServerOf(const DnsOption& option);

}  // namespace statprobe::cli
