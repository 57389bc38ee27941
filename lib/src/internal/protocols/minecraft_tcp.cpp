// SPDX-License-Identifier: MIT
#include "internal/protocols/minecraft_tcp.h"

#include <cstdio>

#include "internal/chat.h"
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

// The longest a VarInt is written (a 64-bit value, 7 bits a byte).
constexpr std::size_t kMostVarintBytes = 10;

// At least the bytes an item takes in a packet (a VarInt at its longest).
std::size_t mostBytesOf(const MCPacketItem& item) {
  if (const auto* raw = std::get_if<std::vector<uint8_t>>(&item)) return raw->size();
  if (const auto* text = std::get_if<std::string>(&item)) return kMostVarintBytes + text->size();
  return kMostVarintBytes;
}

}  // namespace

Packet buildMCPacket(std::span<const MCPacketItem> items) {
  // Room for it all at once: one allocation for the body, one for the frame.
  std::size_t most = 0;
  for (const MCPacketItem& item : items) most += mostBytesOf(item);
  Packet body;
  body.Reserve(most);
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
  framed.Reserve(kMostVarintBytes + body.GetBuffer().size());
  framed.WriteVarint(body.Length());
  framed.WriteRaw(body.GetBuffer());
  return framed;
}

std::vector<uint8_t> statusRequests(const std::string& host, uint16_t port) {
  const MCPacketItem handshakeItems[] = {std::vector<uint8_t>{0x00, 0x00}, host, port, int64_t{1}};
  Packet requests = buildMCPacket(handshakeItems);
  const MCPacketItem statusItems[] = {int64_t{0}};
  requests.WriteRaw(buildMCPacket(statusItems).GetBuffer());
  return std::move(requests).TakeBuffer();
}

std::optional<std::size_t> statusFrameEnd(std::span<const uint8_t> received) {
  // The length (at most 3 bytes of VarInt here) and the packet id (at most 5).
  const auto head = std::min<std::ptrdiff_t>(8, std::ssize(received));
  Packet prefix(std::vector<uint8_t>(received.begin(), received.begin() + head));
  const int64_t length = prefix.ReadVarint();
  if (prefix.IsInvalid()) return std::nullopt;  // the length itself is still arriving
  if (length > kMaxFrame) return received.size();
  const auto end = static_cast<std::size_t>(prefix.Position() + length);
  // A packet id other than the status response's says at once that this
  // is no status frame (an HTTP server's answer, another game's bytes):
  // its end need not be awaited.
  if (received.size() < end && prefix.ReadVarint() != 0 && !prefix.IsInvalid()) return received.size();
  return end;
}

awaitable<Result<Packet>> receiveFrame(Connection& connection, FrameEnd frameEnd) {
  const auto deadline = connection.NextDeadline();
  std::vector<uint8_t> received;
  while (true) {
    auto piece = co_await connection.ReceiveSome(deadline, kReadLimit);
    if (!piece.ok()) co_return piece.error();
    const auto& bytes = piece.value().GetBuffer();
    if (bytes.empty()) break;  // end of stream
    if (received.empty()) {
      received = std::move(piece).value().TakeBuffer();
    } else {
      received.insert(received.end(), bytes.begin(), bytes.end());
    }
    const auto end = frameEnd(received);
    if (!end) continue;
    if (received.size() >= *end) {
      received.resize(*end);
      break;
    }
    // The frame's size is known: grow once instead of by doubling.
    received.reserve(*end);
  }
  co_return Packet(std::move(received));
}

Result<std::string_view> statusTextOf(Packet& frame) {
  (void)frame.ReadVarint();  // the frame length
  if (frame.ReadVarint() != 0) return Error("received something else than a status response");
  (void)frame.ReadVarint();  // the text length; the text ends at a zero byte or the frame's end
  const std::string_view text = frame.ReadStringView();
  if (frame.IsInvalid()) return Error("received packet is invalid");
  return text;
}

Response statusAnswer(MinecraftTCPRaw raw) {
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

awaitable<Result<Answer>> MinecraftTCP::Execute(Connection& connection, const ExecuteOptions& options) const {
  // Both frames in one write: the same bytes on the stream, one segment
  // and one system call instead of two.
  if (auto sent = co_await connection.Send(statusRequests(connection.GetIP(), connection.GetPort())); !sent.ok()) {
    co_return sent.error();
  }
  auto received = co_await receiveFrame(connection, statusFrameEnd);
  if (!received.ok()) co_return received.error();
  // The text is decoded where it lies in the frame, which goes after it.
  auto status = [&]() -> Result<MinecraftTCPRaw> {
    auto text = statusTextOf(received.value());
    if (!text.ok()) return text.error();
    return decodeStatus(text.value(), options.ReadAsGame);
  }();
  received.value() = Packet();
  if (!status.ok()) co_return status.error();
  co_return std::make_unique<Response>(statusAnswer(std::move(status).value()));
}

}  // namespace statprobe::internal

namespace statprobe {

std::string MessageOfTheDay(const MinecraftTCPRaw& raw) {
  return raw.plainDescription ? *raw.plainDescription : internal::withoutFormatting(raw.Description.Text);
}

}  // namespace statprobe
