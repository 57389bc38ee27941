// SPDX-License-Identifier: MIT
// The legacy ping's kick packet on any bytes: its framing, its UTF-16 text
// and both forms of the ping answer, never a crash. The text is always
// valid UTF-8, the frame never ends past what the format allows, and an
// answer's MOTD is text the kick carried.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/protocols/minecraft_legacy.h"
#include "internal/utf8.h"
#include "statprobe/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace statprobe::internal;
  const std::span<const uint8_t> bytes(data, size);
  if (const auto end = kickFrameEnd(bytes); end && (*end > 3 + 2 * 65535 || (bytes[0] != 0xFF && *end != size))) {
    std::abort();
  }
  Packet frame(std::vector<uint8_t>(data, data + size));
  const auto text = kickTextOf(frame);
  const std::string decoded = utf8OfUtf16be(bytes);
  if (validUtf8Prefix(decoded) != decoded.size()) std::abort();
  for (const std::string_view kick : {text.ok() ? std::string_view(text.value()) : std::string_view(),
                                      std::string_view(reinterpret_cast<const char*>(data), size)}) {
    const auto raw = parseKickText(kick);
    if (!raw.ok()) continue;
    if (kick.find(raw.value().MOTD) == std::string_view::npos) std::abort();
    if (!statprobe::encodeJson({"minecraft_legacy", legacyAnswer(raw.value())}).ok()) std::abort();
  }
  return 0;
}
