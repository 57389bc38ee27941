// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_bedrock.h"

#include <chrono>
#include <limits>
#include <vector>

#include "internal/chat.h"
#include "internal/number.h"

namespace statprobe::internal {
namespace {

// Sends one unconnected ping and turns the pong into an answer. MinecraftBedrock::Execute picks a
// time, has bedrockPing write it, and passes the same value to parseBedrockPong, which refuses a
// pong that echoes another. The pong's text goes on to parseAdvertisement, and bedrockAnswer takes
// the name and counts from the finished record. The expected reply is registered before the ping
// is sent.
constexpr uint8_t kPingType = 0x01;
constexpr uint8_t kPongType = 0x1C;
constexpr std::string_view kNoPong = "sent an unconnected ping, but didn't receive an unconnected pong back";

// The SplitMix64 step. Each operation can be undone modulo 2^64, so different inputs always give
// different results.
uint64_t mixed(uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// The fields of a text separated by semicolons.
std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  // Only one semicolon is dropped: "a;b;" has two fields, "a;b;;" has three with the last one
  // empty, and ";" alone has none.
  if (!text.empty() && text.back() == ';') text.remove_suffix(1);
  if (text.empty()) return fields;
  while (true) {
    const auto semicolon = text.find(';');
    // The fields are views into the caller's text and must not outlive it. For the last one, a
    // length of npos takes all that is left.
    fields.push_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return fields;
    text.remove_prefix(semicolon + 1);
  }
}

}  // namespace

Packet bedrockPing(uint64_t time, uint64_t clientGuid) {
  Packet ping;
  ping.WriteU8(kPingType);
  ping.WriteU64be(time);
  ping.WriteRaw(kOfflineMagic);
  ping.WriteU64be(clientGuid);
  return ping;
}

MinecraftBedrockRaw parseAdvertisement(std::string_view text) {
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const std::vector<std::string_view> fields = fieldsOf(text);
  // A field past the end reads as empty, so a short advertisement is accepted with its later
  // fields empty or 0.
  const auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
  // The bounds are those of a uint16_t, so the cast loses nothing.
  const auto port = [&](std::size_t i) { return static_cast<uint16_t>(numberOrZero(field(i), 0, 65535)); };
  MinecraftBedrockRaw raw;
  raw.Edition = field(0);
  raw.MOTD = field(1);
  raw.Protocol = numberOrZero(field(2), kLeast, kMost);
  raw.Version = field(3);
  raw.NumPlayers = numberOrZero(field(4), kLeast, kMost);
  raw.MaxPlayers = numberOrZero(field(5), kLeast, kMost);
  raw.ServerID = field(6);
  raw.LevelName = field(7);
  raw.GameMode = field(8);
  raw.GameModeID = numberOrZero(field(9), kLeast, kMost);
  raw.PortV4 = port(10);
  raw.PortV6 = port(11);
  constexpr std::size_t kKnown = 12;
  // With 14 fields, Extra holds those at index 12 and 13; with 12 or fewer it stays unset.
  if (fields.size() > kKnown) raw.Extra.emplace(fields.begin() + kKnown, fields.end());
  return raw;
}

Result<MinecraftBedrockRaw> parseBedrockPong(Packet& reply, uint64_t time) {
  if (reply.ReadU8() != kPongType) {
    return Error(std::string(kNoPong));
  }
  const uint64_t echoed = reply.ReadU64be();
  const uint64_t guid = reply.ReadU64be();
  const bool magic = reply.Expect(kOfflineMagic);
  const uint16_t length = reply.ReadU16be();
  // Tested ahead of the time and the magic, as values read from a pong that was cut short mean
  // nothing. 35 bytes come before the text: 1, 8, 8, 16 and 2.
  if (reply.IsInvalid() || !reply.CanRead(length)) return Error("received packet is invalid");
  if (echoed != time) return Error("received pong for wrong ping time");
  if (!magic) return Error("received pong without the offline magic");
  const auto text = reply.Remaining().first(length);
  MinecraftBedrockRaw raw = parseAdvertisement(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  // Set last because the GUID comes from the pong's binary part, and parseAdvertisement returns a
  // fresh record without it.
  raw.GUID = guid;
  return raw;
}

Response bedrockAnswer(MinecraftBedrockRaw raw) {
  Response response;
  // The name has to be made before raw is moved into the response, which keeps the MOTD with its
  // formatting.
  response.Name = withoutFormatting(raw.MOTD);
  response.Players.Current = raw.NumPlayers;
  response.Players.Max = raw.MaxPlayers;
  response.Raw = std::move(raw);
  return response;
}

awaitable<Result<Answer>> MinecraftBedrock::Execute(Connection& connection, const ExecuteOptions&) const {
  // Any time will do, as the pong echoes it: one that differs between the
  // attempts in flight tells their pongs apart on a shared socket.
  const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  // Two connections alive at once have different addresses, so attempts that read the same clock
  // value still get different times.
  const uint64_t time = mixed(now ^ reinterpret_cast<uintptr_t>(&connection));
  const Packet ping = bedrockPing(time, mixed(time));
  // Registered before the send, so that even the fastest pong finds its tag known. The tag is the
  // 8 bytes after the ping's type byte.
  connection.ExpectReplies(kTag, ping.GetBuffer());

  if (auto sent = co_await connection.Send(ping.GetBuffer()); !sent.ok()) co_return sent.error();
  auto received = co_await connection.Receive();
  // Bytes that are no pong, which a shared socket keeps from the exchange,
  // fail it as they do on a socket of its own.
  if (!received.ok() && received.error().kind() == ErrorKind::Decode) co_return Error(std::string(kNoPong));
  // Errors of other kinds reach the caller unchanged.
  if (!received.ok()) co_return received.error();
  auto raw = parseBedrockPong(received.value(), time);
  if (!raw.ok()) co_return raw.error();
  co_return std::make_unique<Response>(bedrockAnswer(std::move(raw).value()));
}

}  // namespace statprobe::internal

namespace statprobe {

// The same text that bedrockAnswer gives as the server's name, worked out again from the raw
// record.
std::string MessageOfTheDay(const MinecraftBedrockRaw& raw) { return internal::withoutFormatting(raw.MOTD); }

}  // namespace statprobe
