// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_tcp.h"

#include <cstdio>

#include "internal/status_text.h"

namespace statprobe::internal {
namespace {

// The largest packet the protocol can frame: a three-byte length VarInt.
constexpr int64_t kMaxFrame = 2097151;
constexpr std::size_t kReadLimit = 16384;

std::string describe(const MCPacketItem& item) {
  if (const auto* other = std::get_if<UnhandledItem>(&item)) return other->text;
  return "<empty>";
}

// Receives until the frame its first VarInt announces is whole, the peer ends
// the stream, or the time limit, counted from the first receive, passes. A
// frame longer than the protocol allows is not waited for. Bytes after the
// frame are dropped.
awaitable<Result<Packet>> receiveFrame(NetworkHelper& helper) {
  const auto deadline = helper.getTimeout();
  std::vector<uint8_t> received;
  while (true) {
    auto piece = co_await helper.ReceiveSome(deadline, kReadLimit);
    if (!piece.ok()) co_return piece.error();
    const auto& bytes = piece.value().GetBuffer();
    if (bytes.empty()) break;  // end of stream
    if (received.empty()) {
      received = std::move(piece).value().TakeBuffer();
    } else {
      received.insert(received.end(), bytes.begin(), bytes.end());
    }

    Packet prefix(std::vector<uint8_t>(received.begin(), received.begin() + std::min<std::ptrdiff_t>(6, std::ssize(received))));
    const int64_t length = prefix.ReadVarint();
    if (prefix.IsInvalid()) continue;  // the length itself is still arriving
    if (length > kMaxFrame) break;
    const auto frameEnd = static_cast<std::size_t>(prefix.Position() + length);
    if (received.size() >= frameEnd) {
      received.resize(frameEnd);
      break;
    }
    // The frame's size is known: grow once instead of by doubling.
    received.reserve(frameEnd);
  }
  co_return Packet(std::move(received));
}

}  // namespace

Packet buildMCPacket(std::span<const MCPacketItem> items) {
  Packet body;
  for (const MCPacketItem& item : items) {
    if (const auto* raw = std::get_if<std::vector<uint8_t>>(&item)) {
      body.WriteRaw(*raw);
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      body.WriteVarint(static_cast<int64_t>(text->size()));
      body.WriteString(*text);
    } else if (const auto* number = std::get_if<uint16_t>(&item)) {
      body.WriteU16be(*number);
    } else if (const auto* whole = std::get_if<int64_t>(&item)) {
      body.WriteVarint(*whole);
    } else {
      const std::string notice = "statprobe: unhandled type " + describe(item) + " for Minecraft TCP packet, ignoring...\n";
      std::fwrite(notice.data(), 1, notice.size(), stdout);
      std::fflush(stdout);
    }
  }
  Packet framed;
  framed.WriteVarint(body.Length());
  framed.WriteRaw(body.GetBuffer());
  return framed;
}

awaitable<Result<Response>> MinecraftTCP::Execute(NetworkHelper& helper, const ExecuteOptions&) const {
  const MCPacketItem handshakeItems[] = {std::vector<uint8_t>{0x00, 0x00}, helper.GetIP(), helper.GetPort(), int64_t{1}};
  Packet requests = buildMCPacket(handshakeItems);
  const MCPacketItem statusItems[] = {int64_t{0}};
  // Both frames in one write: the same bytes on the stream, one segment
  // and one system call instead of two.
  requests.WriteRaw(buildMCPacket(statusItems).GetBuffer());
  if (auto sent = co_await helper.Send(requests.GetBuffer()); !sent.ok()) co_return sent.error();

  auto received = co_await receiveFrame(helper);
  if (!received.ok()) co_return received.error();
  Packet& reply = received.value();
  (void)reply.ReadVarint();  // the frame length
  if (reply.ReadVarint() != 0) co_return Error("received something else than a status response");
  (void)reply.ReadVarint();  // the text length; the text ends at a zero byte or the frame's end
  const std::string text = reply.ReadString();
  if (reply.IsInvalid()) co_return Error("received packet is invalid");
  reply = Packet();  // the text is all that is needed of the frame

  auto status = decodeStatus(text);
  if (!status.ok()) co_return status.error();
  MinecraftTCPRaw& raw = status.value();

  Response response;
  response.Name = raw.Version.Name;
  response.Players.Current = raw.Players.Online;
  response.Players.Max = raw.Players.Max;
  if (raw.Players.Sample && !raw.Players.Sample->empty()) {
    auto& names = response.Players.Names.emplace();
    for (const auto& player : *raw.Players.Sample) names.push_back(player.Name);
  }
  response.Raw = std::move(raw);
  co_return response;
}

}  // namespace statprobe::internal
