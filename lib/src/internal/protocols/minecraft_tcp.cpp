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
Result<Packet> receiveFrame(NetworkHelper& helper) {
  const auto deadline = helper.getTimeout();
  std::vector<uint8_t> received;
  while (true) {
    auto piece = helper.ReceiveSome(deadline, kReadLimit);
    if (!piece.ok()) return piece.error();
    const auto& bytes = piece.value().GetBuffer();
    if (bytes.empty()) break;  // end of stream
    received.insert(received.end(), bytes.begin(), bytes.end());

    Packet prefix(std::vector<uint8_t>(received.begin(), received.begin() + std::min<std::ptrdiff_t>(6, std::ssize(received))));
    const int64_t length = prefix.ReadVarint();
    if (prefix.IsInvalid()) continue;  // the length itself is still arriving
    if (length > kMaxFrame) break;
    const auto frameEnd = static_cast<std::size_t>(prefix.Position() + length);
    if (received.size() >= frameEnd) {
      received.resize(frameEnd);
      break;
    }
  }
  return Packet(std::move(received));
}

}  // namespace

Packet buildMCPacket(std::span<const MCPacketItem> items) {
  Packet body;
  body.SetOrder(ByteOrder::BigEndian);
  for (const MCPacketItem& item : items) {
    if (const auto* raw = std::get_if<std::vector<uint8_t>>(&item)) {
      body.WriteRaw(*raw);
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      body.WriteVarint(static_cast<int64_t>(text->size()));
      body.WriteString(*text);
    } else if (const auto* number = std::get_if<uint16_t>(&item)) {
      body.WriteUint16(*number);
    } else if (const auto* whole = std::get_if<int64_t>(&item)) {
      body.WriteVarint(*whole);
    } else {
      const std::string notice = "statprobe: unhandled type " + describe(item) + " for Minecraft TCP packet, ignoring...\n";
      std::fwrite(notice.data(), 1, notice.size(), stdout);
      std::fflush(stdout);
    }
  }
  Packet framed;
  framed.SetOrder(ByteOrder::BigEndian);
  framed.WriteVarint(body.Length());
  framed.WriteRaw(body.GetBuffer());
  return framed;
}

Result<Response> MinecraftTCP::Execute(NetworkHelper helper) const {
  const MCPacketItem handshakeItems[] = {std::vector<uint8_t>{0x00, 0x00}, helper.GetIP(), helper.GetPort(), int64_t{1}};
  if (auto sent = helper.Send(buildMCPacket(handshakeItems).GetBuffer()); !sent.ok()) return sent.error();
  const MCPacketItem statusRequest[] = {int64_t{0}};
  if (auto sent = helper.Send(buildMCPacket(statusRequest).GetBuffer()); !sent.ok()) return sent.error();

  auto received = receiveFrame(helper);
  if (!received.ok()) return received.error();
  Packet& reply = received.value();
  (void)reply.ReadVarint();  // the frame length
  if (reply.ReadVarint() != 0) return Error("received something else than a status response");
  (void)reply.ReadVarint();  // the text length; the text ends at a zero byte or the frame's end
  const std::string text = reply.ReadString();
  if (reply.IsInvalid()) return Error("received packet is invalid");

  auto status = decodeStatus(text);
  if (!status.ok()) return status.error();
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
  return response;
}

}  // namespace statprobe::internal
