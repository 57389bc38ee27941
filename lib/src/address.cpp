// SPDX-License-Identifier: MIT
#include "statprobe/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/text.h"

namespace statprobe {
namespace {

// Texts inside messages are short: a message names the part that is wrong.
constexpr std::size_t kQuotedBytes = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return quote(text, kQuotedBytes); }

bool parseIpv4(const std::string& text, Address& into) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  std::memcpy(into.ip.data(), &address, sizeof address);
  into.literal = true;
  into.v6 = false;
  return true;
}

bool parseIpv6(const std::string& text, Address& into) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
  std::memcpy(into.ip.data(), &address, sizeof address);
  into.literal = true;
  into.v6 = true;
  return true;
}

// What the C library's resolver would take as an IPv4 address.
bool looksLikeIpv4(const std::string& text) {
  // inet_aton is looser than inet_pton: it also takes short and hexadecimal forms, so 127.1 and
  // 0x7f000001 both mean 127.0.0.1.
  in_addr address{};
  return ::inet_aton(text.c_str(), &address) != 0;
}

bool isLabelByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool isHostName(std::string_view name) {
  // One trailing dot is dropped before the length is measured. A second one leaves an empty last
  // label, so "a.." is refused, and "." alone becomes empty and is refused too.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Set afresh for each label, so after the loop it speaks of the last one alone: "1.example"
    // passes, "example.1" does not.
    lastAllDigits = true;
    for (const char c : label) {
      if (!isLabelByte(c)) return false;
      lastAllDigits = lastAllDigits && isDigit(c);
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return !lastAllDigits;
}

Result<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return Error("missing port after ':'");
  uint32_t value = 0;
  // At most five digits are summed, so value stays within 99999 and cannot overflow; 65536 falls
  // to the range check below. Leading zeros count toward the length: 00080 is port 80, 000080 is
  // refused.
  bool ok = text.size() <= 5;
  for (const char c : text) {
    if (!isDigit(c)) ok = false;
    if (ok) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || value == 0 || value > 65535) {
    return Error("port " + quoted(text) + " is not a decimal number from 1 to 65535");
  }
  return static_cast<uint16_t>(value);
}

Result<Address> withPort(Address address, std::string_view portText) {
  auto port = parsePort(portText);
  if (!port.ok()) return port.error();
  address.port = port.value();
  return address;
}

// "[IPv6]" and what follows it.
Result<Address> parseBracketed(std::string_view text, bool portAllowed) {
  // Callers pass text that starts with '[', so close is at least 1 and close - 1 cannot wrap.
  // "[::1]:27015" gives the host "[::1]", brackets kept, and the port 27015.
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return Error("missing ']' in address");
  Address address;
  const std::string inside(text.substr(1, close - 1));
  if (!parseIpv6(inside, address)) return Error(quoted(inside) + " in square brackets is not an IPv6 address");
  address.host = std::string(text.substr(0, close + 1));
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty()) return address;
  if (!portAllowed || rest[0] != ':') return Error("unexpected " + quoted(rest) + " after ']'");
  return withPort(std::move(address), rest.substr(1));
}

Result<Address> parsePlainHost(std::string_view hostText) {
  if (hostText.empty()) return Error("missing host");
  Address address;
  address.host = std::string(hostText);
  // The order matters: inet_aton takes strict addresses too, so they must be accepted before the
  // looser test refuses the rest. That test comes before the name check because 0x7f000001 would
  // pass as a host name.
  if (parseIpv4(address.host, address)) return address;
  if (looksLikeIpv4(address.host)) return Error(quoted(address.host) + " is not a dotted-quad IPv4 address");
  if (!isHostName(address.host)) return Error(quoted(address.host) + " is not a valid host name");
  return address;
}

constexpr uint16_t kDnsPort = 53;

// A DNS server's text, by the resolver's own rules and reasons.
Result<Address> parseNameServer(std::string_view text) {
  const auto invalid = [&](std::string_view reason) {
    return Error("invalid DNS server " + quote(text) + ": " + std::string(reason));
  };
  constexpr std::string_view kForms = "want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT";
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return invalid(kForms);
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid(kForms);
      port = rest.substr(1);
      hasPort = true;
    }
    v6 = true;
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return invalid(kForms);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
  }
  Address address;
  const std::string hostText(host);
  // inet_pton reads a C string and would stop at a NUL, so the whole view is searched for one
  // first. Host names fail here as well, as only literals are parsed.
  if (host.find('\0') != std::string_view::npos ||
      !(v6 ? parseIpv6(hostText, address) : parseIpv4(hostText, address))) {
    return invalid(kForms);
  }
  if (v6) address.host.push_back('[');
  address.host.append(hostText);
  if (v6) address.host.push_back(']');
  address.port = kDnsPort;
  if (hasPort) {
    const auto parsed = parsePort(port);
    if (!parsed.ok()) return invalid("the port must be a number from 1 to 65535");
    address.port = parsed.value();
  }
  return address;
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  // This comes first because the C functions called further on would read the text only up to the
  // NUL.
  if (text.find('\0') != std::string_view::npos) return Error("NUL byte in the line");
  if (!text.empty() && text[0] == '[') return parseBracketed(text, true);
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    // The text is refused either way; the parses only choose the message. "fe80::1:70000" is no
    // IPv6 address as a whole, but "fe80::1" is one, so brackets are advised; "a:b:c" fails both
    // ways.
    const std::size_t last = text.rfind(':');
    Address ignored;
    const bool ipv6 = parseIpv6(std::string(text), ignored) || parseIpv6(std::string(text.substr(0, last)), ignored);
    return Error(ipv6 ? "an IPv6 address must be in square brackets" : "too many colons in address");
  }
  // Without a colon substr takes all the text. When host and port are both wrong, the host's error
  // is the one returned.
  auto host = parsePlainHost(text.substr(0, colon));
  if (!host.ok() || colon == std::string_view::npos) return host;
  return withPort(std::move(host).value(), text.substr(colon + 1));
}

Result<Address> ParseHost(std::string_view host, bool bareIpv6) {
  if (host.find('\0') != std::string_view::npos) return Error("NUL byte in the host");
  if (!host.empty() && host[0] == '[') return parseBracketed(host, false);
  if (host.find(':') != std::string_view::npos) {
    Address address;
    if (parseIpv6(std::string(host), address)) {
      // With bareIpv6, "::1" is stored as "[::1]", the form parseBracketed stores as well. Other
      // text with a colon, such as "example:80", is refused, since no port is taken here.
      if (!bareIpv6) return Error("an IPv6 address must be in square brackets");
      address.host.reserve(host.size() + 2);
      address.host.push_back('[');
      address.host.append(host);
      address.host.push_back(']');
      return address;
    }
    return Error(quoted(host) + " is not a valid host name");
  }
  return parsePlainHost(host);
}

Error InvalidTarget(std::string_view reason) {
  std::string text = "invalid target: ";
  text += reason;
  return Error(std::move(text));
}

Host::Host(std::string_view text) {
  auto parsed = ParseHost(text);
  if (parsed.ok()) {
    address_ = std::move(parsed).value();
    refusal_ = false;
    return;
  }
  address_.host = std::string(text);
  reason_ = parsed.error();
}

// An Address that is already parsed is accepted without another check, and any port in it is
// dropped.
Host::Host(Address parsed) : address_(std::move(parsed)), refusal_(false) { address_.port = 0; }

const Error& Host::error() const {
  // The text of a Host made with nothing, as ParseHost words it.
  static const Error kMissing("missing host");
  return reason_ ? *reason_ : kMissing;
}

NameServer::NameServer(std::string_view text) : text_(text), given_(!text.empty()) {
  if (!given_) return;
  auto parsed = parseNameServer(text);
  if (parsed.ok()) {
    address_ = std::move(parsed).value();
  } else {
    reason_ = parsed.error();
  }
}

NameServer::NameServer(Address literal) : address_(std::move(literal)), given_(true) {
  // The default port goes in before text_ is made from the address, so the two agree. A host name
  // in place of a literal stays in address_ but gets a reason_.
  if (address_.port == 0) address_.port = kDnsPort;
  text_ = address_.text();
  if (!address_.literal) reason_ = Error("invalid DNS server " + quote(text_) + ": want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT");
}

}  // namespace statprobe
