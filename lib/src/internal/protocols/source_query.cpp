// SPDX-License-Identifier: MIT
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
constexpr uint32_t kCompressedBit = 0x80000000u;
// No fragment's total can name more fragments than this; a set that has
// gone past it can never complete.
constexpr std::size_t kMostFragments = 127;

constexpr uint8_t kInfoRequestType = 0x54;
constexpr uint8_t kPlayersRequestType = 0x55;
// The query text with its terminating zero byte.
constexpr std::string_view kQueryBody{"Source Engine Query", sizeof "Source Engine Query"};

// The extra data flags of the information reply.
constexpr uint8_t kPortFlag = 0x80;
constexpr uint8_t kSteamIdFlag = 0x10;
constexpr uint8_t kSourceTvFlag = 0x40;
constexpr uint8_t kKeywordsFlag = 0x20;
constexpr uint8_t kGameIdFlag = 0x01;

SourceQuery_A2SInfo parseInfo(Packet& reply) {
  SourceQuery_A2SInfo info;
  info.Protocol = reply.ReadU8();
  info.Name = reply.ReadString();
  info.Map = reply.ReadString();
  info.Folder = reply.ReadString();
  info.Game = reply.ReadString();
  info.ID = reply.ReadU16le();
  info.Players = reply.ReadU8();
  info.MaxPlayers = reply.ReadU8();
  info.Bots = reply.ReadU8();
  info.ServerType = reply.ReadU8();
  info.Environment = reply.ReadU8();
  info.Visibility = reply.ReadU8();
  info.VAC = reply.ReadU8();
  return info;
}

void parseVersionAndExtraData(Packet& reply, SourceQuery_A2SInfo& info) {
  info.Version = reply.ReadString();
  if (reply.ReachedEnd()) return;  // older servers send no extra data
  info.EDF = reply.ReadU8();
  SourceQuery_ExtraData& extra = info.ExtraData;
  if (info.EDF & kPortFlag) extra.Port = reply.ReadU16le();
  if (info.EDF & kSteamIdFlag) extra.SteamID = reply.ReadU64le();
  if (info.EDF & kSourceTvFlag) {
    extra.SourceTVPort = reply.ReadU16le();
    extra.SourceTVName = reply.ReadString();
  }
  if (info.EDF & kKeywordsFlag) extra.Keywords = reply.ReadString();
  if (info.EDF & kGameIdFlag) extra.GameID = reply.ReadU64le();
}

// The names of the complete entries; an entry cut short ends the list.
std::optional<std::vector<std::string>> parsePlayers(Packet& reply) {
  std::optional<std::vector<std::string>> names;
  (void)reply.ReadU8();  // the player count, which the entries themselves tell better
  while (true) {
    SourceQuery_A2SPlayer player;
    player.Index = reply.ReadU8();
    player.Name = reply.ReadString();
    player.Score = reply.ReadI32le();
    player.Duration = reply.ReadF32le();
    if (reply.IsInvalid()) break;
    if (!names) names.emplace();
    names->push_back(std::move(player.Name));
    if (reply.ReachedEnd()) break;
  }
  return names;
}

}  // namespace

Packet sourceRequest(const SourceRequestKind& kind, std::optional<int32_t> challenge) {
  Packet packet;
  packet.WriteI32le(kSingleHeader);
  packet.WriteU8(kind.type);
  packet.WriteString(kind.body);
  if (const auto number = challenge ? challenge : kind.unchallenged) packet.WriteI32le(*number);
  return packet;
}

awaitable<Result<Packet>> SourceQuery::request(NetworkHelper& helper, const SourceRequestKind& kind, uint8_t wantedId,
                                               bool allowChallengeRequest) const {
  std::optional<int32_t> challenge;
  while (true) {
    const Packet requestPacket = sourceRequest(kind, challenge);
    if (auto sent = co_await helper.Send(requestPacket.GetBuffer()); !sent.ok()) co_return sent.error();
    auto received = co_await helper.Receive();
    if (!received.ok()) co_return received.error();
    auto handled = co_await handleReceivedPacket(helper, std::move(received).value());
    if (!handled.ok()) co_return handled.error();
    Packet& response = handled.value();

    const uint8_t responseType = response.ReadU8();
    if (responseType == wantedId) co_return std::move(response);
    if (responseType != kChallengeType) {
      co_return Error("unable to handle unknown response type " + std::to_string(responseType));
    }
    if (!allowChallengeRequest) {
      co_return Error("unable to handle response due to disallowing challenge requests");
    }
    allowChallengeRequest = false;
    challenge = response.ReadI32le();  // as received
  }
}

awaitable<Result<Packet>> SourceQuery::handleReceivedPacket(NetworkHelper& helper, Packet packet) const {
  const int32_t header = packet.ReadI32le();
  if (header == kSingleHeader) co_return packet;
  if (header == kSplitHeader) co_return co_await handleMultiplePackets(helper, std::move(packet));
  co_return Error("unable to handle unknown packet type " + std::to_string(header));
}

awaitable<Result<Packet>> SourceQuery::handleMultiplePackets(NetworkHelper& helper, Packet initialPacket) const {
  bool initial = true;
  bool compressed = false;
  int32_t decompressedSize = 0;
  int32_t crc32 = 0;
  std::vector<partialPacket> packets;
  Packet curPacket = std::move(initialPacket);
  // The set shares one deadline, counted from its first fragment.
  const auto setDeadline = helper.getTimeout();

  while (true) {
    if (!initial) {
      auto received = co_await helper.ReceiveSome(setDeadline, 0);
      if (!received.ok()) co_return received.error();
      curPacket = std::move(received).value();
      if (curPacket.ReadI32le() != kSplitHeader) co_return Error("received packet isn't part of split response");
    }
    const int32_t id = curPacket.ReadI32le();
    const int8_t total = curPacket.ReadI8();
    const int8_t number = curPacket.ReadI8();
    const uint16_t size = curPacket.ReadU16le();
    // Only the fragment that arrived first says whether the set is compressed.
    if (initial) {
      compressed = (static_cast<uint32_t>(id) & kCompressedBit) != 0;
      if (compressed) {
        decompressedSize = curPacket.ReadI32le();
        crc32 = curPacket.ReadI32le();
      }
    }
    if (curPacket.IsInvalid() || curPacket.ReachedEnd()) co_return Error("split packet response was malformed");
    packets.push_back({id, number, size, std::move(curPacket)});
    curPacket = Packet();
    initial = false;
    if (static_cast<int64_t>(packets.size()) == total) break;
    if (packets.size() > kMostFragments) co_return Error("split packet response was malformed");
  }

  std::stable_sort(packets.begin(), packets.end(),
                   [](const partialPacket& a, const partialPacket& b) { return a.Number < b.Number; });
  if (compressed) {
    co_return Error("received packet that is bz2 compressed (" + std::to_string(decompressedSize) + ", " +
                    std::to_string(crc32) + ")");
  }
  std::size_t joinedSize = 0;
  for (const partialPacket& fragment : packets) joinedSize += fragment.Data.Remaining().size();
  Packet joined;
  joined.Reserve(joinedSize);
  for (partialPacket& fragment : packets) {
    joined.WriteRaw(fragment.Data.Remaining());
    fragment.Data = Packet();  // each datagram goes as soon as it is copied
  }
  (void)joined.ReadI32le();  // the single-datagram header inside the joined payload
  co_return joined;
}

const SourceRequestKind kSourceInfoRequest{kInfoRequestType, kQueryBody, std::nullopt};
const SourceRequestKind kSourcePlayersRequest{kPlayersRequestType, {}, -1};

awaitable<Result<Response>> SourceQuery::Execute(NetworkHelper& helper, const ExecuteOptions&) const {
  SourceQuery_A2SInfo info;
  {
    auto answered = co_await request(helper, kSourceInfoRequest, kInfoType, true);
    if (!answered.ok()) co_return answered.error();
    Packet& reply = answered.value();
    info = parseInfo(reply);
    if (info.ID == kTheShip) co_return Error("detected The Ship response, unsupported");
    parseVersionAndExtraData(reply, info);
    if (reply.IsInvalid()) co_return Error("received packet is invalid");
  }  // the reply goes before the player list comes

  std::optional<std::vector<std::string>> names;
  // The player list is a best effort: its failures leave the answer without names.
  if (auto players = co_await request(helper, kSourcePlayersRequest, kPlayersType, true); players.ok()) {
    names = parsePlayers(players.value());
  }

  Response response;
  response.Name = info.Name;
  response.Players.Current = info.Players;
  response.Players.Max = info.MaxPlayers;
  response.Players.Names = std::move(names);
  response.Raw = std::move(info);
  co_return response;
}

}  // namespace statprobe::internal
