// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_legacy.h"

#include <limits>

#include "internal/chat.h"
#include "internal/number.h"
#include "internal/protocols/minecraft_tcp.h"
#include "internal/utf8.h"
#include "internal/text.h"

namespace statprobe::internal {
namespace {

// Sends one ping over a stream and reads the single kick message that answers it.
// MinecraftLegacy::Execute has legacyPing build the request, and receiveFrame uses kickFrameEnd to
// learn where the reply ends. kickTextOf then turns its UTF-16 into UTF-8, parseKickText reads
// either of two layouts, and legacyAnswer fills the response. Text is UTF-16 big-endian on the
// wire but UTF-8 in here, so offsets into the kick text count bytes.
constexpr uint8_t kPing[] = {0xFE, 0x01, 0xFA};
constexpr std::u16string_view kChannel = u"MC|PingHost";
constexpr uint8_t kProtocol = 74;  // 1.6.4
constexpr uint8_t kKickType = 0xFF;
// The rest of the message after its length: protocol, host length, port.
constexpr std::size_t kFixedRest = 1 + 2 + 4;

// One character but two bytes in UTF-8, hence the steps of 2 in parseKickText.
constexpr std::string_view kSectionSign = "\xC2\xA7";
// The literal is split because "\xA7" followed directly by 1 would read as one longer hex escape.
// The length is given because the view would otherwise stop before the zero byte.
constexpr std::string_view kNewForm{"\xC2\xA7" "1\0", 4};

constexpr char16_t kReplacement = 0xFFFD;

std::u16string utf16Of(std::string_view text) {
  std::u16string units;
  while (!text.empty()) {
    const Utf8Rune rune = decodeUtf8(text);
    // The loop ends only if decodeUtf8 reports a size of at least 1, for an invalid rune too.
    text.remove_prefix(rune.size);
    if (rune.value == kInvalidRune) {
      units.push_back(kReplacement);
    } else if (rune.value >= 0x10000) {
      // Above 0xFFFF a rune takes a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and whose low ten bits 0x200 give DE00.
      const char32_t offset = rune.value - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(rune.value));
    }
  }
  return units;
}

void writeUtf16(Packet& packet, std::u16string_view units) {
  for (const char16_t unit : units) packet.WriteU16be(unit);
}

Error noPingResponse() { return Error("received a kick message that is no ping response"); }

}  // namespace

std::vector<uint8_t> legacyPing(std::string_view host, uint16_t port) {
  std::u16string hostUnits = utf16Of(host);
  // The length of the rest is a u16 too: no host is longer than it allows.
  constexpr std::size_t kMostUnits = (std::numeric_limits<uint16_t>::max() - kFixedRest) / 2;
  // The limit is (65535 - 7) / 2 = 32764 units, which brings the length below to exactly 65535. A
  // longer host is cut, as the cast would otherwise wrap the length.
  if (hostUnits.size() > kMostUnits) hostUnits.resize(kMostUnits);
  Packet ping;
  ping.WriteRaw(kPing);
  ping.WriteU16be(static_cast<uint16_t>(kChannel.size()));
  writeUtf16(ping, kChannel);
  // This length counts bytes, while the host's own length below counts UTF-16 units: a host of 11
  // letters gives 7 + 22 = 29 here and 11 there.
  ping.WriteU16be(static_cast<uint16_t>(kFixedRest + 2 * hostUnits.size()));
  ping.WriteU8(kProtocol);
  ping.WriteU16be(static_cast<uint16_t>(hostUnits.size()));
  writeUtf16(ping, hostUnits);
  // Written as four bytes although a port needs two; kFixedRest counts on the four.
  ping.WriteI32be(port);
  return std::move(ping).TakeBuffer();
}

// No value means that more bytes are needed. A first byte of another type ends the frame at once,
// so kickTextOf can refuse it without a wait for bytes that may never come.
std::optional<std::size_t> kickFrameEnd(std::span<const uint8_t> received) {
  if (received.empty()) return std::nullopt;
  if (received.front() != kKickType) return received.size();
  if (received.size() < 3) return std::nullopt;
  // The length counts units of two bytes after a 3-byte head: FF 00 05 makes a frame of 13 bytes.
  return 3 + 2 * ((std::size_t{received[1]} << 8) | received[2]);
}

Result<std::string> kickTextOf(Packet& frame) {
  const uint8_t type = frame.ReadU8();
  if (frame.IsInvalid()) return Error("received packet is invalid");
  if (type != kKickType) return Error("received something else than a legacy ping response");
  const uint16_t units = frame.ReadU16be();
  if (frame.IsInvalid() || !frame.CanRead(2 * int64_t{units})) return Error("received packet is invalid");
  return utf8OfUtf16be(frame.Remaining().first(2 * std::size_t{units}));
}

Result<MinecraftLegacyRaw> parseKickText(std::string_view text) {
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  MinecraftLegacyRaw raw;
  // Tested first, because this form also starts with a section sign and must not reach the search
  // for separators below.
  if (text.starts_with(kNewForm)) {
    text.remove_prefix(kNewForm.size());
    std::string_view fields[5];
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      const auto zero = text.find('\0');
      // The first four fields must end in a zero byte; the fifth may simply end with the text.
      // After the prefix, the fields 74, 1.6.4, Hi, 3 and 20 mean 3 of 20 players.
      if (zero == std::string_view::npos && i + 1 < std::size(fields)) return noPingResponse();
      fields[i] = text.substr(0, zero);
      text.remove_prefix(zero == std::string_view::npos ? text.size() : zero + 1);
    }
    raw.Protocol = numberOrZero(fields[0], kLeast, kMost);
    raw.Version = fields[1];
    raw.MOTD = fields[2];
    raw.NumPlayers = numberOrZero(fields[3], kLeast, kMost);
    raw.MaxPlayers = numberOrZero(fields[4], kLeast, kMost);
    return raw;
  }
  // Searched from the end, since the MOTD may hold section signs of its own: in "§aHi§3§20" the
  // last two separate the counts and "§aHi" is the MOTD. A sign at 0 is refused before last - 1
  // could wrap round.
  const auto last = text.rfind(kSectionSign);
  if (last == std::string_view::npos || last == 0) return noPingResponse();
  const auto before = text.rfind(kSectionSign, last - 1);
  if (before == std::string_view::npos) return noPingResponse();
  const Decimal online = parseDecimal(text.substr(before + 2, last - before - 2), kLeast, kMost);
  const Decimal max = parseDecimal(text.substr(last + 2), kLeast, kMost);
  // Nothing but the two numbers marks this older layout, so text in their place means another kick
  // message, such as a refusal. A number that is merely out of range does not reject the reply.
  if (online.status == DecimalStatus::Syntax || max.status == DecimalStatus::Syntax) return noPingResponse();
  raw.MOTD = text.substr(0, before);
  raw.NumPlayers = online.value;
  raw.MaxPlayers = max.value;
  return raw;
}

Response legacyAnswer(MinecraftLegacyRaw raw) {
  Response response;
  // Made before raw is moved away below; Raw keeps the MOTD as it was received.
  response.Name = withoutFormatting(raw.MOTD);
  response.Players.Current = raw.NumPlayers;
  response.Players.Max = raw.MaxPlayers;
  response.Raw = std::move(raw);
  return response;
}

awaitable<Result<Answer>> MinecraftLegacy::Execute(Connection& connection, const ExecuteOptions&) const {
  // The host written into the ping is the connection's IP as text.
  if (auto sent = co_await connection.Send(legacyPing(connection.GetIP(), connection.GetPort())); !sent.ok()) {
    co_return sent.error();
  }
  // A stream may deliver the message in pieces, so kickFrameEnd decides from the bytes so far when
  // it is whole.
  auto received = co_await receiveFrame(connection, kickFrameEnd);
  if (!received.ok()) co_return received.error();
  auto text = kickTextOf(received.value());
  if (!text.ok()) co_return text.error();
  auto raw = parseKickText(text.value());
  if (!raw.ok()) co_return raw.error();
  co_return std::make_unique<Response>(legacyAnswer(std::move(raw).value()));
}

}  // namespace statprobe::internal

namespace statprobe {

// Gives the same text as the answer's Name, for callers that hold only the raw record.
std::string MessageOfTheDay(const MinecraftLegacyRaw& raw) { return internal::withoutFormatting(raw.MOTD); }

}  // namespace statprobe
