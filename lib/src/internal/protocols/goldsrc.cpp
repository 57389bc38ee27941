// SPDX-License-Identifier: MIT
#include "internal/protocols/goldsrc.h"

namespace statprobe::internal {
namespace {

// Asks a server for its information, then its players, then, through withRulesWhenAsked, its
// rules, and builds one answer from the replies. GoldSrc::Execute sends the first two requests
// through a2sRequest with kGoldSrcDialect, which names GoldSrcSplitResponse as the way to collect
// split replies. There Add must have returned true before Join is called, as Join dereferences the
// slot of every index below the count. A failed information request or an unreadable information
// reply ends the attempt, while a failed player request is passed over.
constexpr int32_t kSplitHeader = -2;
constexpr uint8_t kSingleHeader[] = {0xFF, 0xFF, 0xFF, 0xFF};
// Either information reply may come, and both may.
constexpr uint8_t kInfoTypes[] = {kA2SInfoType, kGoldSrcInfoType};

Error malformed() { return Error("split packet response was malformed"); }

}  // namespace

Result<bool> GoldSrcSplitResponse::Add(Packet datagram) {
  if (datagram.ReadI32le() != kSplitHeader) return Error("received packet isn't part of split response");
  const int32_t id = datagram.ReadI32le();
  const uint8_t place = datagram.ReadU8();
  // Both halves come from one byte: 0x23 is index 2 of 3 fragments. A nibble is at most 15, so the
  // index always fits the 16 slots.
  const std::size_t index = place >> 4;
  const std::size_t count = place & 0x0F;
  // One check covers the three reads above, and it comes before any member changes, so a datagram
  // cut in its header can't fix the id or the count.
  if (datagram.IsInvalid() || datagram.ReachedEnd()) return malformed();
  // Whichever fragment arrives first sets the terms, not necessarily index 0, as datagrams may be
  // reordered.
  if (initial_) {
    initial_ = false;
    id_ = id;
    count_ = count;
    if (count_ == 0) return malformed();
  } else if (id != id_) {
    return false;  // a late fragment of another response
  } else if (count != count_) {
    return malformed();
  }
  if (index >= count_) return malformed();
  // The first copy of an index is kept and only that one is counted. As each index is also below
  // count_, arrived_ equals count_ exactly when every slot up to the count is filled.
  if (!fragments_[index]) {
    fragments_[index] = std::move(datagram);
    ++arrived_;
  }
  return arrived_ == count_;
}

Result<Packet> GoldSrcSplitResponse::Join() {
  // Each fragment stands past its 9 header bytes (4, 4 and 1) since Add read them, so Remaining is
  // the payload alone.
  std::size_t joinedSize = 0;
  for (std::size_t i = 0; i < count_; ++i) joinedSize += fragments_[i]->Remaining().size();
  Packet joined;
  joined.Reserve(joinedSize);
  for (std::size_t i = 0; i < count_; ++i) {
    joined.WriteRaw(fragments_[i]->Remaining());
    fragments_[i].reset();  // each datagram goes as soon as it is copied
  }
  // The header belongs to the joined response, so it is looked for once here and not in each
  // fragment.
  if (!joined.Expect(kSingleHeader)) return malformed();
  return joined;
}

const A2SDialect kGoldSrcDialect{&collectSplit<GoldSrcSplitResponse>, kInfoTypes};

// The reads follow the order on the wire, so moving one shifts every field after it.
Result<GoldSrc_A2SInfo> parseGoldSrcInfo(Packet& reply) {
  GoldSrc_A2SInfo info;
  info.Address = reply.ReadString();
  info.Name = reply.ReadString();
  info.Map = reply.ReadString();
  info.Folder = reply.ReadString();
  info.Game = reply.ReadString();
  info.Players = reply.ReadU8();
  info.MaxPlayers = reply.ReadU8();
  info.Protocol = reply.ReadU8();
  info.ServerType = reply.ReadU8();
  info.Environment = reply.ReadU8();
  info.Visibility = reply.ReadU8();
  info.Mod = reply.ReadU8();
  // With any other flag the mod fields are absent and the next byte is already VAC; reading them
  // regardless would swallow the end of the reply.
  if (info.Mod == 1) {
    GoldSrc_ModInfo& mod = info.ModInfo;
    mod.Link = reply.ReadString();
    mod.DownloadLink = reply.ReadString();
    (void)reply.ReadU8();  // a zero byte the format reserves
    mod.Version = reply.ReadI32le();
    mod.Size = reply.ReadI32le();
    mod.Type = reply.ReadU8();
    mod.DLL = reply.ReadU8();
  }
  info.VAC = reply.ReadU8();
  info.Bots = reply.ReadU8();
  // Checked once, after the last read; bytes left over after Bots are not an error.
  if (reply.IsInvalid()) return Error("received packet is invalid");
  return info;
}

awaitable<Result<Answer>> GoldSrc::Execute(Connection& connection, const ExecuteOptions& options) const {
  // What spans a wait lives in the coroutine's frame, and most attempts wait
  // for a reply that never comes: the records wait on the heap once they exist.
  std::unique_ptr<SourceQuery_A2SInfo> standard;
  // Exactly one of the two records is set once the information reply is parsed, and the choice at
  // the end relies on that.
  std::unique_ptr<GoldSrc_A2SInfo> obsolete;
  Answer answer;
  {
    auto answered = co_await a2sRequest(connection, kSourceInfoRequest, kInfoTypes, true, kGoldSrcDialect);
    if (!answered.ok()) co_return answered.error();
    A2SReply& reply = answered.value();
    answer = std::make_unique<Response>();
    if (reply.type == kA2SInfoType) {
      auto parsed = parseSourceInfo(reply.body);
      if (!parsed.ok()) co_return parsed.error();
      standard = std::make_unique<SourceQuery_A2SInfo>(std::move(parsed).value());
      answer->Name = standard->Name;
      answer->Players.Current = standard->Players;
      answer->Players.Max = standard->MaxPlayers;
    } else {
      auto parsed = parseGoldSrcInfo(reply.body);
      if (!parsed.ok()) co_return parsed.error();
      obsolete = std::make_unique<GoldSrc_A2SInfo>(std::move(parsed).value());
      answer->Name = obsolete->Name;
      answer->Players.Current = obsolete->Players;
      answer->Players.Max = obsolete->MaxPlayers;
    }
  }  // the reply goes before the player list comes

  // The player list is a best effort: its failures leave the answer without names.
  static constexpr uint8_t kPlayers[] = {kA2SPlayersType};
  if (auto players = co_await a2sRequest(connection, kSourcePlayersRequest, kPlayers, true, kGoldSrcDialect);
      players.ok()) {
    answer->Players.Names = parseSourcePlayers(players.value().body);
  }
  // The name and counts were copied into the answer above, so the record itself can be moved from
  // here.
  if (standard) {
    answer->Raw = co_await withRulesWhenAsked(connection, kGoldSrcDialect, options, std::move(*standard));
  } else {
    answer->Raw = co_await withRulesWhenAsked(connection, kGoldSrcDialect, options, std::move(*obsolete));
  }
  co_return answer;
}

}  // namespace statprobe::internal
