// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_udp.h"

#include <chrono>
#include <limits>

#include "internal/chat.h"
#include "internal/text.h"

namespace statprobe::internal {
namespace {

constexpr uint8_t kHandshakeType = 0x09;
constexpr uint8_t kStatType = 0x00;
constexpr uint8_t kMagic[] = {0xFE, 0xFD};
// What precedes each section of the full stat reply.
constexpr std::string_view kKeyValuesPadding{"splitnum\0\x80\0", 11};
constexpr std::string_view kPlayersPadding{"\x01player_\0\0", 10};

// A number field of the key/value section: out of range clamps to the
// nearer bound, anything that is not a decimal number is 0.
uint16_t clampedNumber(std::string_view text) {
  const Decimal read = parseDecimal(text, 0, std::numeric_limits<uint16_t>::max());
  return read.status == DecimalStatus::Syntax ? 0 : static_cast<uint16_t>(read.value);
}

void store(MinecraftUDPRaw& raw, std::string_view key, std::string value) {
  struct TextKey {
    std::string_view key;
    std::string MinecraftUDPRaw::*field;
  };
  static constexpr TextKey kTexts[] = {
      {"hostname", &MinecraftUDPRaw::Hostname}, {"gametype", &MinecraftUDPRaw::GameType},
      {"game_id", &MinecraftUDPRaw::GameID},    {"version", &MinecraftUDPRaw::Version},
      {"plugins", &MinecraftUDPRaw::Plugins},   {"map", &MinecraftUDPRaw::Map},
      {"hostip", &MinecraftUDPRaw::HostIP},
  };
  struct NumberKey {
    std::string_view key;
    uint16_t MinecraftUDPRaw::*field;
  };
  static constexpr NumberKey kNumbers[] = {
      {"numplayers", &MinecraftUDPRaw::NumPlayers},
      {"maxplayers", &MinecraftUDPRaw::MaxPlayers},
      {"hostport", &MinecraftUDPRaw::HostPort},
  };
  for (const TextKey& entry : kTexts) {
    if (entry.key == key) {
      raw.*entry.field = std::move(value);
      return;
    }
  }
  for (const NumberKey& entry : kNumbers) {
    if (entry.key == key) {
      raw.*entry.field = clampedNumber(value);
      return;
    }
  }
}

}  // namespace

int32_t generateSessionID() {
  // Seeded from the clock at every call, as the id needs no more than to
  // differ between sessions: one splitmix64 step of the nanoseconds.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  uint64_t draw = static_cast<uint64_t>(now.count()) + 0x9E3779B97F4A7C15u;
  draw = (draw ^ (draw >> 30)) * 0xBF58476D1CE4E5B9u;
  draw = (draw ^ (draw >> 27)) * 0x94D049BB133111EBu;
  draw ^= draw >> 31;
  return static_cast<int32_t>((draw >> 33) & 0x0F0F0F0F);  // 31 bits, then the mask
}

Result<std::array<uint8_t, 4>> parseChallengeToken(std::string_view text) {
  const Decimal token = parseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (token.status != DecimalStatus::Ok) return Error(decimalError(text, token.status));
  const auto bits = static_cast<uint32_t>(static_cast<int32_t>(token.value));
  return std::array<uint8_t, 4>{static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                                static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

namespace {

// FE FD, the request type and the session id begin every request.
Packet queryRequest(uint8_t type, int32_t sessionId) {
  Packet request;
  // Room for the challenge or padding a caller appends: one allocation in all.
  request.Reserve(16);
  request.WriteRaw(kMagic);
  request.WriteU8(type);
  request.WriteI32be(sessionId);
  return request;
}

// Sends the request and receives its reply, positioned after its header.
awaitable<Result<Packet>> exchange(Connection& connection, Packet request, uint8_t type, int32_t sessionId,
                                   std::string_view otherType) {
  if (auto sent = co_await connection.Send(request.GetBuffer()); !sent.ok()) co_return sent.error();
  auto received = co_await connection.Receive();
  // Bytes without a reply's type, which a shared socket keeps from the
  // exchange, fail it as they do on a socket of its own.
  if (!received.ok() && received.error().kind() == ErrorKind::Decode) co_return Error(std::string(otherType));
  if (!received.ok()) co_return received.error();
  if (auto header = checkReplyHeader(received.value(), type, sessionId, otherType); !header.ok()) {
    co_return header.error();
  }
  co_return received;
}

}  // namespace

Packet queryHandshake(int32_t sessionId) { return queryRequest(kHandshakeType, sessionId); }

Packet queryFullStatRequest(int32_t sessionId, std::span<const uint8_t, 4> token) {
  Packet request = queryRequest(kStatType, sessionId);
  request.WriteRaw(token);
  request.WriteRaw(std::array<uint8_t, 4>{});
  return request;
}

Result<void> checkReplyHeader(Packet& reply, uint8_t type, int32_t sessionId, std::string_view otherType) {
  if (reply.ReadU8() != type) return Error(std::string(otherType));
  if (reply.ReadU32be() != static_cast<uint32_t>(sessionId)) return Error("received handshake for wrong session id");
  return {};
}

Result<MinecraftUDPRaw> parseFullStat(Packet& reply) {
  // Each padding must be there, but servers have always been read whatever
  // its bytes say, so other bytes there are taken as they come.
  (void)reply.Expect(bytesOf(kKeyValuesPadding));
  MinecraftUDPRaw raw;
  while (true) {
    const std::string key = reply.ReadString();
    if (key.empty()) break;
    store(raw, key, reply.ReadString());
  }
  (void)reply.Expect(bytesOf(kPlayersPadding));
  while (true) {
    std::string name = reply.ReadString();
    if (name.empty()) break;
    if (!raw.Players) raw.Players.emplace();
    raw.Players->push_back(std::move(name));
  }
  if (reply.IsInvalid()) return Error("received packet is invalid");
  return raw;
}

Response queryAnswer(MinecraftUDPRaw raw) {
  Response response;
  response.Name = raw.Hostname;
  response.Players.Current = raw.NumPlayers;
  response.Players.Max = raw.MaxPlayers;
  response.Players.Names = raw.Players;
  response.Raw = std::move(raw);
  return response;
}

awaitable<Result<Answer>> MinecraftUDP::Execute(Connection& connection, const ExecuteOptions&) const {
  const int32_t sessionId = generateSessionID();
  Packet handshakeRequest = queryHandshake(sessionId);
  connection.ExpectReplies(kTag, handshakeRequest.GetBuffer());

  // A short handshake reply fails the checks of the type, the session and
  // the token; its invalid flag is not needed.
  auto handshake = co_await exchange(connection, std::move(handshakeRequest), kHandshakeType, sessionId,
                                     "sent a handshake, but didn't receive handshake response back");
  if (!handshake.ok()) co_return handshake.error();
  auto token = parseChallengeToken(handshake.value().ReadString());
  if (!token.ok()) co_return token.error();

  auto stat = co_await exchange(connection, queryFullStatRequest(sessionId, token.value()), kStatType, sessionId,
                                "sent a full stat request, but didn't receive stat response back");
  if (!stat.ok()) co_return stat.error();
  auto raw = parseFullStat(stat.value());
  if (!raw.ok()) co_return raw.error();
  co_return std::make_unique<Response>(queryAnswer(std::move(raw).value()));
}

}  // namespace statprobe::internal

namespace statprobe {

std::string MessageOfTheDay(const MinecraftUDPRaw& raw) { return internal::withoutFormatting(raw.Hostname); }

}  // namespace statprobe
