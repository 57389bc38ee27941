// SPDX-License-Identifier: MIT
#include "common/target_text.h"

#include <utility>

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
  const std::string_view text = trim(head);
  if (length > kMaxTargetBytes) {
    if (text.empty() && !restHasText) return BlankTarget{};
    // Only the head is at hand: it is trimmed on the left only.
    const std::string_view start = trimStart(head);
    if (!start.empty() && start[0] == '#') return CommentTarget{};
    return RefusedTarget{std::string(cutAt(start, kLongTargetShownBytes)) + "...",
                         invalidTarget("line is longer than " + std::to_string(kMaxTargetBytes) + " bytes")};
  }
  if (text.empty()) return BlankTarget{};
  if (text[0] == '#') return CommentTarget{};
  auto address = ParseAddress(text);
  if (!address.ok()) return RefusedTarget{std::string(text), invalidTarget(address.error().text())};
  return NamedTarget{std::move(address).value(), std::string(text)};
}

TargetText readTarget(std::string_view text) {
  const std::string_view head = text.substr(0, kMaxTargetBytes + 1);
  bool restHasText = false;
  for (std::size_t i = head.size(); i < text.size() && !restHasText; ++i) restHasText = !isTargetSpace(text[i]);
  return readTargetHead(head, text.size(), restHasText);
}

}  // namespace statprobe::cli
