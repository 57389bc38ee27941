#include "internal/protocols/source_query.h"

#include <algorithm>

namespace statprobe::internal {
namespace {

constexpr int32_t kSingleHeader = -1;
constexpr int32_t kSplitHeader = -2;
constexpr uint8_t kChallengeType = 0x41;
constexpr uint8_t kInfoType = 0x49;
constexpr uint8_t kPlayersType = 0x44;
constexpr uint16_t kTheShip = 2420;
constexpr std::string_view kQueryText = "Source Engine Query";
constexpr uint32_t kCompressedBit = 0x80000000u;
// No fragment's total can name more fragments than this; a set that has
// gone past it can never complete.
constexpr std::size_t kMostFragments = 127;

constexpr uint8_t kInfoRequest[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x54};
constexpr uint8_t kPlayersRequest[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kZero[] = {0x00};

// The extra data flags of the information reply.
constexpr uint8_t kPortFlag = 0x80;
constexpr uint8_t kSteamIdFlag = 0x10;
constexpr uint8_t kSourceTvFlag = 0x40;
constexpr uint8_t kKeywordsFlag = 0x20;
constexpr uint8_t kGameIdFlag = 0x01;

Packet littleEndian(Packet packet) {
  packet.SetOrder(ByteOrder::LittleEndian);
  return packet;
}

SourceQuery_A2SInfo parseInfo(Packet& reply) {
  SourceQuery_A2SInfo info;
  info.Protocol = reply.ReadUint8();
  info.Name = reply.ReadString();
  info.Map = reply.ReadString();
  info.Folder = reply.ReadString();
  info.Game = reply.ReadString();
  info.ID = reply.ReadUint16();
  info.Players = reply.ReadUint8();
  info.MaxPlayers = reply.ReadUint8();
  info.Bots = reply.ReadUint8();
  info.ServerType = reply.ReadUint8();
  info.Environment = reply.ReadUint8();
  info.Visibility = reply.ReadUint8();
  info.VAC = reply.ReadUint8();
  return info;
}

void parseVersionAndExtraData(Packet& reply, SourceQuery_A2SInfo& info) {
  info.Version = reply.ReadString();
  if (reply.ReachedEnd()) return;  // older servers send no extra data
  info.EDF = reply.ReadUint8();
  SourceQuery_ExtraData& extra = info.ExtraData;
  if (info.EDF & kPortFlag) extra.Port = reply.ReadUint16();
  if (info.EDF & kSteamIdFlag) extra.SteamID = reply.ReadUint64();
  if (info.EDF & kSourceTvFlag) {
    extra.SourceTVPort = reply.ReadUint16();
    extra.SourceTVName = reply.ReadString();
  }
  if (info.EDF & kKeywordsFlag) extra.Keywords = reply.ReadString();
  if (info.EDF & kGameIdFlag) extra.GameID = reply.ReadUint64();
}

// The names of the complete entries; an entry cut short ends the list.
std::optional<std::vector<std::string>> parsePlayers(Packet& reply) {
  std::optional<std::vector<std::string>> names;
  (void)reply.ReadUint8();  // the player count, which the entries themselves tell better
  while (true) {
    SourceQuery_A2SPlayer player;
    player.Index = reply.ReadUint8();
    player.Name = reply.ReadString();
    player.Score = reply.ReadInt32();
    player.Duration = reply.ReadFloat32();
    if (reply.IsInvalid()) break;
    if (!names) names.emplace();
    names->push_back(std::move(player.Name));
    if (reply.ReachedEnd()) break;
  }
  return names;
}

}  // namespace

Result<Packet> SourceQuery::request(NetworkHelper& helper, const Packet& requestPacket, uint8_t wantedId,
                                    bool allowChallengeRequest) const {
  if (auto sent = helper.Send(requestPacket.GetBuffer()); !sent.ok()) return sent.error();
  auto received = helper.Receive();
  if (!received.ok()) return received.error();
  auto handled = handleReceivedPacket(helper, littleEndian(std::move(received).value()));
  if (!handled.ok()) return handled.error();
  Packet& response = handled.value();

  const uint8_t responseType = response.ReadUint8();
  if (responseType == wantedId) return std::move(response);
  if (responseType != kChallengeType) {
    return Error("unable to handle unknown response type " + std::to_string(responseType));
  }
  if (!allowChallengeRequest) return Error("unable to handle response due to disallowing challenge requests");

  Packet original = littleEndian(Packet(requestPacket.GetBuffer()));
  Packet challenged;
  challenged.SetOrder(ByteOrder::LittleEndian);
  challenged.WriteInt32(original.ReadInt32());  // the request's header
  challenged.WriteUint8(original.ReadUint8());  // and its type
  if (wantedId == kInfoType) {
    challenged.WriteString(kQueryText);
    challenged.WriteRaw(kZero);
  }
  challenged.WriteInt32(response.ReadInt32());  // the challenge, as received
  return request(helper, challenged, wantedId, false);
}

Result<Packet> SourceQuery::handleReceivedPacket(NetworkHelper& helper, Packet packet) const {
  const int32_t header = packet.ReadInt32();
  if (header == kSingleHeader) return packet;
  if (header == kSplitHeader) {
    packet.Forward(-4);
    return handleMultiplePackets(helper, std::move(packet));
  }
  return Error("unable to handle unknown packet type " + std::to_string(header));
}

Result<Packet> SourceQuery::handleMultiplePackets(NetworkHelper& helper, Packet initialPacket) const {
  bool initial = true;
  bool compressed = false;
  int32_t decompressedSize = 0;
  int32_t crc32 = 0;
  std::vector<partialPacket> packets;
  Packet curPacket = std::move(initialPacket);

  while (true) {
    if (!initial) {
      auto received = helper.Receive();
      if (!received.ok()) return received.error();
      curPacket = littleEndian(std::move(received).value());
    }
    if (curPacket.ReadInt32() != kSplitHeader) return Error("received packet isn't part of split response");
    const int32_t id = curPacket.ReadInt32();
    const int8_t total = curPacket.ReadInt8();
    const int8_t number = curPacket.ReadInt8();
    const uint16_t size = curPacket.ReadUint16();
    // Only the fragment that arrived first says whether the set is compressed.
    if (initial) {
      compressed = (static_cast<uint32_t>(id) & kCompressedBit) != 0;
      if (compressed) {
        decompressedSize = curPacket.ReadInt32();
        crc32 = curPacket.ReadInt32();
      }
    }
    packets.push_back({id, number, size, curPacket.ReadRest()});
    if (curPacket.IsInvalid()) return Error("split packet response was malformed");
    initial = false;
    if (static_cast<int64_t>(packets.size()) == total) break;
    if (packets.size() > kMostFragments) return Error("split packet response was malformed");
  }

  std::sort(packets.begin(), packets.end(),
            [](const partialPacket& a, const partialPacket& b) { return a.Number < b.Number; });
  Packet joined;
  joined.SetOrder(ByteOrder::LittleEndian);
  for (const partialPacket& fragment : packets) joined.WriteRaw(fragment.Data);
  if (compressed) {
    return Error("received packet that is bz2 compressed (" + std::to_string(decompressedSize) + ", " +
                 std::to_string(crc32) + ")");
  }
  (void)joined.ReadInt32();  // the single-datagram header inside the joined payload
  return joined;
}

Result<Response> SourceQuery::Execute(NetworkHelper helper) const {
  Packet requestPacket;
  requestPacket.SetOrder(ByteOrder::LittleEndian);
  requestPacket.WriteRaw(kInfoRequest);
  requestPacket.WriteString(kQueryText);
  requestPacket.WriteRaw(kZero);
  auto answered = request(helper, requestPacket, kInfoType, true);
  if (!answered.ok()) return answered.error();
  Packet& reply = answered.value();

  SourceQuery_A2SInfo info = parseInfo(reply);
  if (info.ID == kTheShip) return Error("detected The Ship response, unsupported");
  parseVersionAndExtraData(reply, info);
  if (reply.IsInvalid()) return Error("received packet is invalid");

  requestPacket.Clear();
  requestPacket.WriteRaw(kPlayersRequest);
  std::optional<std::vector<std::string>> names;
  // The player list is a best effort: its failures leave the answer without names.
  if (auto players = request(helper, requestPacket, kPlayersType, true); players.ok()) {
    names = parsePlayers(players.value());
  }

  Response response;
  response.Name = info.Name;
  response.Players.Current = info.Players;
  response.Players.Max = info.MaxPlayers;
  response.Players.Names = std::move(names);
  response.Raw = std::move(info);
  return response;
}

}  // namespace statprobe::internal
