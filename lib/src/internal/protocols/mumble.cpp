// SPDX-License-Identifier: MIT
#include "internal/protocols/mumble.h"

#include <string>

namespace statprobe::internal {
namespace {

constexpr std::size_t kPongSize = 24;

// splitmix64's finalizer: identifiers of attempts made at nearly the same
// moment still differ in every byte.
uint64_t mixed(uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

}  // namespace

Packet mumblePing(uint64_t identifier) {
  Packet ping;
  ping.WriteI32be(0);
  ping.WriteU64be(identifier);
  return ping;
}

Result<MumbleRaw> parseMumblePong(std::span<const uint8_t> bytes, uint64_t identifier) {
  if (bytes.size() != kPongSize) {
    return Error("received something else than a Mumble ping reply (" + std::to_string(bytes.size()) + " bytes)");
  }
  Packet reply(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  MumbleRaw raw;
  // The version as Mumble packs it into 32 bits: a 16-bit major, then a
  // byte each for minor and patch.
  raw.Major = reply.ReadU16be();
  raw.Minor = reply.ReadU8();
  raw.Patch = reply.ReadU8();
  if (reply.ReadU64be() != identifier) return Error("received ping reply for another identifier");
  raw.Users = reply.ReadU32be();
  raw.MaxUsers = reply.ReadU32be();
  raw.Bandwidth = reply.ReadU32be();
  raw.Version = std::to_string(raw.Major) + "." + std::to_string(raw.Minor) + "." + std::to_string(raw.Patch);
  return raw;
}

Response mumbleAnswer(MumbleRaw raw) {
  Response response;
  response.Players.Current = raw.Users;
  response.Players.Max = raw.MaxUsers;
  response.Raw = std::move(raw);
  return response;
}

awaitable<Result<Answer>> Mumble::Execute(Connection& connection, const ExecuteOptions&) const {
  // Any identifier will do, as the reply echoes it: one that differs
  // between the attempts in flight tells their replies apart on a shared
  // socket.
  const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  const uint64_t identifier = mixed(now ^ reinterpret_cast<uintptr_t>(&connection));
  const Packet ping = mumblePing(identifier);
  connection.ExpectReplies(kTag, ping.GetBuffer());

  if (auto sent = co_await connection.Send(ping.GetBuffer()); !sent.ok()) co_return sent.error();
  auto received = co_await connection.Receive();
  if (!received.ok()) co_return received.error();
  auto raw = parseMumblePong(received.value().GetBuffer(), identifier);
  if (!raw.ok()) co_return raw.error();
  co_return std::make_unique<Response>(mumbleAnswer(std::move(raw).value()));
}

}  // namespace statprobe::internal
