// SPDX-License-Identifier: MIT
#include "common/target_text.h"

#include <optional>
#include <utility>

#include "internal/text.h"

namespace statprobe::cli {
namespace {

std::string_view trimStart(std::string_view text) {
  while (!text.empty() && isTargetSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trimStart(text);
  while (!text.empty() && isTargetSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Where a comment starts: a "#" that is the first byte or follows white
// space; npos for none. A "#" inside a word ("a#b") starts none.
std::size_t commentStart(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && (i == 0 || isTargetSpace(text[i - 1]))) return i;
  }
  return std::string_view::npos;
}

TargetText readAddress(std::string_view text) {
  auto address = ParseAddress(text);
  if (!address.ok()) return RefusedTarget{std::string(text), invalidTarget(address.error().text())};
  return NamedTarget{std::move(address).value(), std::string(text)};
}

// HOST PORT: the host in either syntax (an IPv6 literal with or without its
// brackets, since the port is a word of its own), then the port. The label
// is HOST:PORT, so both spellings name one target. A text whose second word
// is no attempt at a port (it does not start with a digit: "local host"),
// or whose first word has a colon and is no host ("host: 80", "a:1 2"), is
// read whole, as every other front end reads it, so its message is theirs.
TargetText readHostAndPort(std::string_view text, std::size_t gap) {
  const std::string_view host = text.substr(0, gap);
  const std::string_view port = trimStart(text.substr(gap));
  if (port.front() < '0' || port.front() > '9') return readAddress(text);
  const auto refused = [&](std::string_view reason) { return RefusedTarget{std::string(text), invalidTarget(reason)}; };
  auto parsedHost = ParseHost(host, /*bareIpv6=*/true);
  if (!parsedHost.ok()) {
    if (host.find(':') != std::string_view::npos) return readAddress(text);
    return refused(parsedHost.error().text());
  }
  for (std::size_t i = 0; i < port.size(); ++i) {
    if (isTargetSpace(port[i])) return refused("unexpected " + quote(trimStart(port.substr(i)), 64) + " after the port");
  }
  std::string label = parsedHost.value().host;
  label.append(":").append(port);
  auto address = ParseAddress(label);
  if (!address.ok()) return refused(address.error().text());
  return NamedTarget{std::move(address).value(), std::move(label)};
}

// GAME of a text that starts with GAME://, GAME being letters, digits, "-"
// and "_"; none otherwise.
std::optional<std::string_view> gamePrefix(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  for (const char c : text.substr(0, end)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return text.substr(0, end);
}

// A trimmed text without its comment or game: HOST PORT or an address.
TargetText readServer(std::string_view text) {
  std::size_t gap = 0;
  while (gap < text.size() && !isTargetSpace(text[gap])) ++gap;
  // A NUL byte is refused as such, wherever it is.
  if (gap < text.size() && text.find('\0') == std::string_view::npos) return readHostAndPort(text, gap);
  return readAddress(text);
}

// Cut before kept bytes, never inside a UTF-8 sequence.
std::string_view cutAt(std::string_view text, std::size_t kept) {
  if (text.size() <= kept) return text;
  std::size_t end = kept;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

}  // namespace

bool isTargetSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string invalidTarget(std::string_view reason) { return InvalidTarget(reason).text(); }

TargetText readTargetHead(std::string_view head, std::size_t length, bool restHasText) {
  // A comment that starts within the head ends the text there, however
  // long the line: only what comes before it counts.
  if (const std::size_t comment = commentStart(head); comment != std::string_view::npos) {
    if (trim(head.substr(0, comment)).empty()) return CommentTarget{};
    head = head.substr(0, comment);
    length = comment;
    restHasText = false;
  }
  const std::string_view text = trim(head);
  if (length > kMaxTargetBytes) {
    if (text.empty() && !restHasText) return BlankTarget{};
    // Only the head is at hand: it is trimmed on the left only.
    const std::string_view start = trimStart(head);
    return RefusedTarget{std::string(cutAt(start, kLongTargetShownBytes)) + "...",
                         invalidTarget("line is longer than " + std::to_string(kMaxTargetBytes) + " bytes")};
  }
  if (text.empty()) return BlankTarget{};
  const auto game = gamePrefix(text);
  if (!game) return readServer(text);
  const std::string prefix = std::string(*game) + "://";
  TargetText read = readServer(text.substr(prefix.size()));
  auto* named = std::get_if<NamedTarget>(&read);
  // What follows is no server: the text is refused whole, as it was before
  // games, with the same reason.
  if (named == nullptr) return readServer(text);
  named->label.insert(0, prefix);
  named->game = *game;
  return read;
}

TargetText readTarget(std::string_view text) {
  const std::string_view head = text.substr(0, kMaxTargetBytes + 1);
  bool restHasText = false;
  for (std::size_t i = head.size(); i < text.size() && !restHasText; ++i) restHasText = !isTargetSpace(text[i]);
  return readTargetHead(head, text.size(), restHasText);
}

}  // namespace statprobe::cli
