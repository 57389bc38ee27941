// SPDX-License-Identifier: MIT
#include "internal/protocols/source_query.h"

#include <algorithm>

namespace statprobe::internal {
namespace {

// Speaks the A2S server query: builds request datagrams, exchanges them for replies and turns the
// replies into records. Execute asks for the information first, then for the players and, if
// wanted, the rules, and only a failed information request fails the answer. Each request runs
// through a2sRequest, which answers one challenge, hands split replies to the dialect's collector
// and returns the packet positioned just after its type byte, where the parse functions expect it.
// SourceSplitResponse holds the fragments between Add calls, and Join may follow only once Add has
// returned true.
constexpr int32_t kSingleHeader = -1;
constexpr int32_t kSplitHeader = -2;
constexpr uint16_t kTheShip = 2420;
// Unsigned, because the bit it selects is the sign bit of the int32_t id it is tested against.
constexpr uint32_t kCompressedBit = 0x80000000u;
// No fragment's total can name more fragments than this; a set that has
// gone past it can never complete.
constexpr std::size_t kMostFragments = 127;
// Stray replies left behind while one request waits for its own.
constexpr int kMostStrays = 2;

constexpr uint8_t kInfoRequestType = 0x54;
constexpr uint8_t kPlayersRequestType = 0x55;
constexpr uint8_t kRulesRequestType = 0x56;
// The query text with its terminating zero byte.
constexpr std::string_view kQueryBody{"Source Engine Query", sizeof "Source Engine Query"};

// The extra data flags of the information reply.
constexpr uint8_t kPortFlag = 0x80;
constexpr uint8_t kSteamIdFlag = 0x10;
constexpr uint8_t kSourceTvFlag = 0x40;
constexpr uint8_t kKeywordsFlag = 0x20;
constexpr uint8_t kGameIdFlag = 0x01;

bool among(std::span<const uint8_t> types, uint8_t type) { return std::find(types.begin(), types.end(), type) != types.end(); }

}  // namespace

// Lays out header, type, body and number, in that order. The information request takes 4 + 1 + 20
// = 25 bytes, or 29 with a challenge, and the player request 9, so these stay in inline_.
SourceRequest::SourceRequest(const SourceRequestKind& kind, std::optional<int32_t> challenge) {
  // A received challenge wins over the kind's own placeholder; with neither, the datagram simply
  // ends after the body.
  const auto number = challenge ? challenge : kind.unchallenged;
  size_ = sizeof kSingleHeader + sizeof kind.type + kind.body.size() + (number ? sizeof(int32_t) : 0);
  uint8_t* out = inline_.data();
  if (size_ > inline_.size()) {
    spilled_.resize(size_);
    out = spilled_.data();
  }
  // Writes the low byte first whatever the host's byte order; out is captured by reference, so
  // each call continues where the last one stopped.
  const auto putLittle = [&out](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<uint8_t>(value >> shift);
  };
  putLittle(static_cast<uint32_t>(kSingleHeader));
  *out++ = kind.type;
  out = std::copy(kind.body.begin(), kind.body.end(), out);
  if (number) putLittle(static_cast<uint32_t>(*number));
}

// The span points into this object, so the request must outlive the send that uses it. A non-empty
// spilled_ is what marks the long form.
std::span<const uint8_t> SourceRequest::Bytes() const {
  if (!spilled_.empty()) return spilled_;
  return std::span<const uint8_t>(inline_.data(), size_);
}

const SourceRequestKind kSourceInfoRequest{kInfoRequestType, kQueryBody, std::nullopt};
// With no challenge yet, the number goes out as -1, which is FF FF FF FF after the type byte.
const SourceRequestKind kSourcePlayersRequest{kPlayersRequestType, {}, -1};
const SourceRequestKind kSourceRulesRequest{kRulesRequestType, {}, -1};

// --- split responses -----------------------------------------------------------

Result<bool> SourceSplitResponse::Add(Packet datagram) {
  if (datagram.ReadI32le() != kSplitHeader) return Error("received packet isn't part of split response");
  const int32_t id = datagram.ReadI32le();
  const int8_t total = datagram.ReadI8();
  const int8_t number = datagram.ReadI8();
  const uint16_t size = datagram.ReadU16le();
  // Only the fragment that arrived first says whether the set is compressed.
  if (initial_) {
    compressed_ = (static_cast<uint32_t>(id) & kCompressedBit) != 0;
    if (compressed_) {
      decompressedSize_ = datagram.ReadI32le();
      crc32_ = datagram.ReadI32le();
    }
  }
  // A fragment needs at least one payload byte, so a datagram that ends right after its header
  // fields is refused as well.
  if (datagram.IsInvalid() || datagram.ReachedEnd()) return Error("split packet response was malformed");
  // The packet keeps its read position when moved, so Remaining() later yields the payload alone.
  packets_.push_back({id, number, size, std::move(datagram)});
  initial_ = false;
  // The total is a signed byte taken from this very datagram. Zero or a negative total can never
  // equal the count, which is at least 1 here, so such a set runs on until the limit below ends
  // it.
  if (static_cast<int64_t>(packets_.size()) == total) return true;
  if (packets_.size() > kMostFragments) return Error("split packet response was malformed");
  return false;
}

// Fragments that arrived as 2, 0, 1 are joined as 0, 1, 2. The sort is stable, so fragments with
// the same number stay in order of arrival.
Result<Packet> SourceSplitResponse::Join() {
  std::stable_sort(packets_.begin(), packets_.end(),
                   [](const partialPacket& a, const partialPacket& b) { return a.Number < b.Number; });
  if (compressed_) {
    return Error("received packet that is bz2 compressed (" + std::to_string(decompressedSize_) + ", " +
                 std::to_string(crc32_) + ")");
  }
  std::size_t joinedSize = 0;
  // Summing the sizes first lets the joined packet be allocated once.
  for (const partialPacket& fragment : packets_) joinedSize += fragment.Data.Remaining().size();
  Packet joined;
  joined.Reserve(joinedSize);
  for (partialPacket& fragment : packets_) {
    joined.WriteRaw(fragment.Data.Remaining());
    fragment.Data = Packet();  // each datagram goes as soon as it is copied
  }
  (void)joined.ReadI32le();  // the single-datagram header inside the joined payload
  return joined;
}

const A2SDialect kSourceDialect{&collectSplit<SourceSplitResponse>, {}};

// --- the exchange --------------------------------------------------------------

awaitable<Result<A2SReply>> a2sRequest(Connection& connection, const SourceRequestKind& kind,
                                       std::span<const uint8_t> wanted, bool allowChallengeRequest,
                                       const A2SDialect& dialect) {
  std::optional<int32_t> challenge;
  bool send = true;
  int strays = 0;
  // The loop ends because each way round is limited: one challenge answered and kMostStrays strays
  // skipped. Whatever else arrives returns a reply or an error.
  while (true) {
    if (send) {
      // Lives in the coroutine's frame across the co_await, as the bytes being sent are its own.
      const SourceRequest request(kind, challenge);
      if (auto sent = co_await connection.Send(request.Bytes()); !sent.ok()) co_return sent.error();
    }
    auto received = co_await connection.Receive();
    if (!received.ok()) co_return received.error();
    Packet response = std::move(received).value();
    const int32_t header = response.ReadI32le();
    if (header == kSplitHeader) {
      // Steps back over the header just read, because the collector reads it again as part of the
      // first fragment.
      response.Forward(-4);
      auto joined = co_await dialect.collectSplit(connection, std::move(response));
      if (!joined.ok()) co_return joined.error();
      // The joined packet is already past its inner header, so both forms of reply go on with the
      // type byte next.
      response = std::move(joined).value();
    } else if (header != kSingleHeader) {
      co_return Error("unable to handle unknown packet type " + std::to_string(header));
    }

    const uint8_t responseType = response.ReadU8();
    if (among(wanted, responseType)) co_return A2SReply{responseType, std::move(response)};
    // Wanted types were tested before this, so a type that is both wanted and a stray counts as
    // the reply. A third stray falls through and ends the exchange as an unknown type.
    if (among(dialect.strays, responseType) && strays < kMostStrays) {
      ++strays;
      // The request is still unanswered, so the next round only receives.
      send = false;
      continue;
    }
    if (responseType != kA2SChallengeType) {
      co_return Error("unable to handle unknown response type " + std::to_string(responseType));
    }
    if (!allowChallengeRequest) {
      co_return Error("unable to handle response due to disallowing challenge requests");
    }
    // A second challenge now ends in the error above instead of another resend.
    allowChallengeRequest = false;
    challenge = response.ReadI32le();  // as received
    send = true;
  }
}

awaitable<Result<Packet>> SourceQuery::request(Connection& connection, const SourceRequestKind& kind, uint8_t wantedId,
                                               bool allowChallengeRequest) const {
  // A named array rather than a temporary, since a2sRequest keeps only a span of it while it
  // waits.
  const uint8_t wanted[] = {wantedId};
  auto reply = co_await a2sRequest(connection, kind, wanted, allowChallengeRequest, kSourceDialect);
  if (!reply.ok()) co_return reply.error();
  co_return std::move(reply.value().body);
}

// --- the replies ---------------------------------------------------------------

Result<SourceQuery_A2SInfo> parseSourceInfo(Packet& reply) {
  SourceQuery_A2SInfo info;
  if (auto read = readSourceInfo(reply, info); !read.ok()) return read.error();
  return info;
}

Result<void> readSourceInfo(Packet& reply, SourceQuery_A2SInfo& info) {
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
  // The Ship puts fields of its own between this point and the version, so reading on would take
  // them for the version string.
  if (info.ID == kTheShip) return Error("detected The Ship response, unsupported");
  info.Version = reply.ReadString();
  if (!reply.ReachedEnd()) {  // older servers send no extra data
    info.EDF = reply.ReadU8();
    SourceQuery_ExtraData& extra = info.ExtraData;
    // The fields follow in this order, not in the order of the flag bits. Flags of 0xB1 (0x80 +
    // 0x20 + 0x10 + 0x01) mean port, Steam id, keywords and game id, with no SourceTV fields
    // between.
    if (info.EDF & kPortFlag) extra.Port = reply.ReadU16le();
    if (info.EDF & kSteamIdFlag) extra.SteamID = reply.ReadU64le();
    if (info.EDF & kSourceTvFlag) {
      extra.SourceTVPort = reply.ReadU16le();
      extra.SourceTVName = reply.ReadString();
    }
    if (info.EDF & kKeywordsFlag) extra.Keywords = reply.ReadString();
    if (info.EDF & kGameIdFlag) extra.GameID = reply.ReadU64le();
  }
  // One check covers every read above, as a packet stays invalid after a read past its end.
  if (reply.IsInvalid()) return Error("received packet is invalid");
  return {};
}

std::optional<std::vector<std::string>> parseSourcePlayers(Packet& reply) {
  std::optional<std::vector<std::string>> names;
  // The player count, which the entries themselves tell better: it only
  // sizes the list, as far as the bytes left could hold entries (ten bytes
  // each at the least).
  const std::size_t count = reply.ReadU8();
  // An entry takes at least 1 + 1 + 4 + 4 bytes: index, the name's zero byte, score and duration.
  // A count of 200 with 35 bytes left reserves room for 3.
  const std::size_t room = std::min(count, reply.Remaining().size() / 10);
  while (true) {
    SourceQuery_A2SPlayer player;
    player.Index = reply.ReadU8();
    player.Name = reply.ReadString();
    player.Score = reply.ReadI32le();
    player.Duration = reply.ReadF32le();
    if (reply.IsInvalid()) break;
    // The list is created with the first complete entry, so a reply without one gives no list
    // instead of an empty one.
    if (!names) names.emplace().reserve(room);
    names->push_back(std::move(player.Name));
    if (reply.ReachedEnd()) break;
  }
  return names;
}

Result<std::vector<SourceQuery_A2SRule>> parseSourceRules(uint8_t type, Packet& reply) {
  static constexpr uint8_t kRestOfTheHeader[] = {0xFF, 0xFF, 0xFF, kA2SRulesType};
  // The exchange has consumed four FF bytes and a fifth as the type, so three more and the real
  // type byte must follow before the count.
  if (type == kA2SDoubledHeader && !reply.Expect(kRestOfTheHeader)) {
    return Error("unable to handle unknown response type " + std::to_string(type));
  }
  (void)reply.ReadU16le();  // the count, which the pairs themselves tell better
  // Only a missing count is an error; a count with nothing after it gives an empty list.
  if (reply.IsInvalid()) return Error("received packet is invalid");
  std::vector<SourceQuery_A2SRule> rules;
  while (!reply.ReachedEnd()) {
    SourceQuery_A2SRule rule;
    rule.Name = reply.ReadString();
    rule.Value = reply.ReadString();
    if (reply.IsInvalid()) break;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Every failure becomes an absent list, which keeps it distinct from a server that answered with
// no rules.
awaitable<std::optional<std::vector<SourceQuery_A2SRule>>> a2sRules(Connection& connection, const A2SDialect& dialect) {
  static constexpr uint8_t kWanted[] = {kA2SRulesType, kA2SDoubledHeader};
  auto reply = co_await a2sRequest(connection, kSourceRulesRequest, kWanted, true, dialect);
  if (!reply.ok()) co_return std::nullopt;
  auto rules = parseSourceRules(reply.value().type, reply.value().body);
  if (!rules.ok()) co_return std::nullopt;
  co_return std::move(rules).value();
}

awaitable<Result<Answer>> SourceQuery::Execute(Connection& connection, const ExecuteOptions& options) const {
  // What spans a wait lives in the coroutine's frame, and most attempts wait
  // for a reply that never comes: the records wait on the heap once they exist.
  std::unique_ptr<SourceQuery_A2SInfo> info;
  {
    auto answered = co_await request(connection, kSourceInfoRequest, kA2SInfoType, true);
    if (!answered.ok()) co_return answered.error();
    info = std::make_unique<SourceQuery_A2SInfo>();
    if (auto read = readSourceInfo(answered.value(), *info); !read.ok()) co_return read.error();
  }  // the reply goes before the player list comes

  auto answer = std::make_unique<Response>();
  // Copied, not moved, because the whole record goes into Raw further down and must keep its name.
  answer->Name = info->Name;
  answer->Players.Current = info->Players;
  answer->Players.Max = info->MaxPlayers;
  // The player list is a best effort: its failures leave the answer without names.
  if (auto players = co_await request(connection, kSourcePlayersRequest, kA2SPlayersType, true); players.ok()) {
    answer->Players.Names = parseSourcePlayers(players.value());
  }
  if (options.Rules) {
    answer->Raw = co_await withRulesWhenAsked(connection, kSourceDialect, options, std::move(*info));
  } else {
    // Without rules the record goes straight in, not through a frame and its moves.
    answer->Raw = std::move(*info);
  }
  co_return answer;
}

}  // namespace statprobe::internal
