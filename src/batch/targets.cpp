// SPDX-License-Identifier: MIT
#include "batch/targets.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "statprobe/text.h"

namespace statprobe::batch {
namespace {

// Texts inside messages are short: a message names the part that is wrong.
constexpr std::size_t kQuotedBytes = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cut before kept bytes, never inside a UTF-8 sequence.
std::string_view cutAt(std::string_view text, std::size_t kept) {
  if (text.size() <= kept) return text;
  std::size_t end = kept;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

std::string quoted(std::string_view text) {
  if (text.size() <= kQuotedBytes) return quote(text);
  return quote(cutAt(text, kQuotedBytes)) + "...";
}

bool isIpv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}
bool isIpv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}
// What the C library's resolver would take as an IPv4 address.
bool looksLikeIpv4(const std::string& text) {
  in_addr address{};
  return ::inet_aton(text.c_str(), &address) != 0;
}

bool isLabelByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool isHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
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

Result<Address> parseBracketed(std::string_view text) {
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return Error("missing ']' in address");
  const std::string inside(text.substr(1, close - 1));
  if (!isIpv6(inside)) return Error(quoted(inside) + " in square brackets is not an IPv6 address");
  Address address{std::string(text.substr(0, close + 1)), 0, true};
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty()) return address;
  if (rest[0] != ':') return Error("unexpected " + quoted(rest) + " after ']'");
  return withPort(std::move(address), rest.substr(1));
}

Result<Address> parseHost(std::string_view hostText) {
  if (hostText.empty()) return Error("missing host");
  std::string host(hostText);
  if (isIpv4(host)) return Address{std::move(host), 0, true};
  if (looksLikeIpv4(host)) return Error(quoted(host) + " is not a dotted-quad IPv4 address");
  if (!isHostName(host)) return Error(quoted(host) + " is not a valid host name");
  return Address{std::move(host), 0, false};
}

}  // namespace

Result<Address> parseAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error("NUL byte in the line");
  if (!text.empty() && text[0] == '[') return parseBracketed(text);
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    const std::size_t last = text.rfind(':');
    const bool ipv6 = isIpv6(std::string(text)) || isIpv6(std::string(text.substr(0, last)));
    return Error(ipv6 ? "an IPv6 address must be in square brackets" : "too many colons in address");
  }
  auto host = parseHost(text.substr(0, colon));
  if (!host.ok() || colon == std::string_view::npos) return host;
  return withPort(std::move(host).value(), text.substr(colon + 1));
}

LineKind classifyLine(const Line& line) {
  const std::string_view text = trim(line.head);
  if (line.tooLong()) {
    if (text.empty() && !line.restHasText) return Skipped{};
    // Only the head was kept: it is trimmed on the left only.
    std::string_view start = line.head;
    while (!start.empty() && isSpace(start.front())) start.remove_prefix(1);
    if (!start.empty() && start[0] == '#') return Skipped{};
    return Invalid{std::string(cutAt(start, kLongLineShownBytes)) + "...",
                   "invalid target: line is longer than " + std::to_string(kMaxLineBytes) + " bytes"};
  }
  if (text.empty() || text[0] == '#') return Skipped{};
  auto address = parseAddress(text);
  if (!address.ok()) return Invalid{std::string(text), "invalid target: " + address.error().text()};
  return Target{std::move(address.value().host), address.value().port, std::string(text)};
}

bool LineReader::fill() {
  begin_ = end_ = 0;
  while (true) {
    const ssize_t got = ::read(fd_, buffer_, kChunk);
    if (got > 0) {
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    atEnd_ = true;
    return false;
  }
}

LineReader::Status LineReader::next(Line& line) {
  line.head.clear();
  line.length = 0;
  line.restHasText = false;
  bool any = false;
  while (true) {
    if (begin_ == end_ && (atEnd_ || !fill())) {
      if (error_ != 0) return Status::Failed;
      // A last line without a line feed is a line all the same.
      return any ? Status::Line : Status::End;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) : available;
    const std::size_t room = kMaxLineBytes + 1 - std::min(line.head.size(), kMaxLineBytes + 1);
    const std::size_t kept = std::min(take, room);
    line.head.append(start, kept);
    for (std::size_t i = kept; i < take && !line.restHasText; ++i) line.restHasText = !isSpace(start[i]);
    line.length += take;
    begin_ += take;
    if (feed != nullptr) {
      ++begin_;
      return Status::Line;
    }
  }
}

}  // namespace statprobe::batch
