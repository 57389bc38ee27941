// SPDX-License-Identifier: MIT
// A server's address, parsed once into one strict value: a host, which is a
// host name or an IP literal, and a port. The value is carried from where
// the text came in (an input line, an option, a target, a DNS answer) to
// the socket and into messages, so no text is split or re-joined on the way
// and an IP literal is recognised one way only.
//
// The syntax: HOST, HOST:PORT, [IPv6] or [IPv6]:PORT. HOST is a dotted-quad
// IPv4 address (four decimal parts of 0 to 255, no leading zeros) or a host
// name (letters, digits, "-" and "_" in dot-separated labels of at most 63
// bytes, 253 bytes in all, one trailing dot allowed, whose last label is not
// all digits). Forms the C library would read as an IPv4 address but that
// are not four plain decimals ("1.1.1", "0x7f.1", "010.0.0.1",
// "2130706433") are refused rather than guessed at, so no text can silently
// mean another address. IPv6 zone ids and [IPv4] are refused. Ports are
// decimal, 1 to 65535.
//
// Errors are reasons without a prefix, for example
// `"127.1" is not a dotted-quad IPv4 address`; a quoted part longer than 64
// bytes is cut and followed by "...".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "statprobe/result.h"

namespace statprobe {

struct Address {
  // As written: a host name (a trailing dot kept), a dotted quad, or an IPv6
  // literal in square brackets, so "host:port" always reads back.
  std::string host;
  uint16_t port = 0;     // 0 when none was written
  bool literal = false;  // an IP literal, not a name
  bool v6 = false;       // the literal is IPv6
  // A literal's address in network order; IPv4 in the first four bytes.
  std::array<uint8_t, 16> ip{};

  // host, ":" and port: "127.0.0.1:25565", "[::1]:25565", "mc.example.org:25565".
  std::string text() const { return host + ":" + std::to_string(port); }
};

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT.
Result<Address> ParseAddress(std::string_view text);

// A host alone, with port 0: a host name, a dotted quad, or an IPv6 literal
// in square brackets. With bareIpv6, an IPv6 literal without brackets is
// taken too (as DNS answers name hosts); it is kept with brackets.
Result<Address> ParseHost(std::string_view host, bool bareIpv6 = false);

// A refused target's error: "invalid target: " and the reason, the one form
// in which every front end and the library say why a target was refused.
Error InvalidTarget(std::string_view reason);

// The host of a target, parsed once, when it is made from its text (by
// ParseHost), or made from an address already parsed: what the engine
// dials, so the text is never parsed again on its way to the socket. A text
// that is no host is kept with the reason, for the target's own error. It
// converts from a text, so a Target can still be written
// {.IP = "127.0.0.1", .Port = 25565}.
class Host {
 public:
  // No host: refused as "missing host".
  Host() = default;
  Host(std::string_view text);
  Host(const std::string& text) : Host(std::string_view(text)) {}
  Host(const char* text) : Host(std::string_view(text)) {}
  // An address already parsed: its host, without parsing it again. Its
  // port is not the host's, which has none.
  Host(Address parsed);

  bool ok() const { return !refusal_; }
  // The host as written: a parsed host (an IPv6 literal in square
  // brackets), or the refused text.
  const std::string& text() const { return address_.host; }
  // Only when ok(): the parsed host, with port 0.
  const Address& address() const& { return address_; }
  Address&& address() && { return std::move(address_); }
  // Only when !ok(): why the text is no host, without a prefix.
  const Error& error() const;

  // Whether the host is written as text (its text() compares equal).
  friend bool operator==(const Host& host, std::string_view text) { return host.text() == text; }

 private:
  Address address_;
  bool refusal_ = true;
  std::optional<Error> reason_;  // none with a refusal: "missing host"
};

// The DNS server that every lookup of a run asks, parsed once, when it is
// made from its text: "IPv4", "IPv4:PORT", "[IPv6]" or "[IPv6]:PORT", IPv4
// strictly as four decimal parts, the port 1 to 65535 (53 when absent); or
// none, from an empty text, for the system's resolver configuration. A
// text that is neither keeps its reason, which is the error of the engine
// or resolver made with it. It converts from a text, so
// options.DnsServer = "127.0.0.1:5353" still reads.
class NameServer {
 public:
  // None: the system's configuration.
  NameServer() = default;
  NameServer(std::string_view text);
  NameServer(const std::string& text) : NameServer(std::string_view(text)) {}
  NameServer(const char* text) : NameServer(std::string_view(text)) {}
  // An IP literal and its port (0: 53), as a front end found it, without
  // parsing it again; an address that is no literal is refused.
  explicit NameServer(Address literal);

  bool empty() const { return !given_; }
  bool ok() const { return !reason_; }
  // Only when ok() and not empty(): the server's address, its port set.
  const Address& address() const { return address_; }
  // Only when !ok(): `invalid DNS server "TEXT": REASON`, REASON one of
  // "want IPv4, IPv4:PORT, [IPv6] or [IPv6]:PORT" and "the port must be a
  // number from 1 to 65535".
  const Error& error() const { return *reason_; }
  // As given; "IP:PORT" or "[IPv6]:PORT" when made from an address.
  const std::string& text() const { return text_; }

  friend bool operator==(const NameServer& server, std::string_view text) { return server.text() == text; }

 private:
  std::string text_;
  Address address_;
  bool given_ = false;
  std::optional<Error> reason_;
};

}  // namespace statprobe
