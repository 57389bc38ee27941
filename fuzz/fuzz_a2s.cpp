// SPDX-License-Identifier: MIT
// The A2S replies on any datagrams, without a network: a split set in
// either engine's form, then the joined reply read as information (either
// form), players or rules. Nothing crashes, a set is joined only once
// complete, and what a parser answers can be written as a report.
//
// Input: one byte choosing the split form (bit 0) and the reply's parser
// (the rest, modulo 4), then datagrams, each a two-byte big-endian length
// and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/protocols/goldsrc.h"
#include "internal/protocols/source_query.h"
#include "statprobe/report.h"

namespace {

using namespace statprobe::internal;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> datagramsOf(const uint8_t* data, std::size_t size) {
  std::vector<Bytes> datagrams;
  while (size >= 2) {
    const std::size_t length = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    datagrams.emplace_back(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
  }
  return datagrams;
}

// The joined reply of a set fed datagram by datagram, once complete.
template <class Set>
std::optional<Packet> joined(const std::vector<Bytes>& datagrams) {
  Set set;
  for (const Bytes& datagram : datagrams) {
    auto added = set.Add(Packet(datagram));
    if (!added.ok()) return std::nullopt;
    if (!added.value()) continue;
    auto whole = set.Join();
    if (!whole.ok()) return std::nullopt;
    return std::move(whole).value();
  }
  return std::nullopt;
}

void written(statprobe::RawRecord raw) {
  if (!statprobe::encodeJson({"a2s", {"", {}, std::move(raw)}}).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<Bytes> datagrams = datagramsOf(data + 1, size - 1);
  if (datagrams.size() > 300) return 0;
  auto reply = data[0] & 1 ? joined<GoldSrcSplitResponse>(datagrams) : joined<SourceSplitResponse>(datagrams);
  // A set that never completed: its first datagram read whole instead.
  if (!reply) reply = datagrams.empty() ? Packet() : Packet(datagrams.front());
  const uint8_t type = reply->ReadU8();
  switch ((data[0] >> 1) % 4) {
    case 0:
      if (auto info = parseSourceInfo(*reply); info.ok()) written(info.value());
      break;
    case 1:
      if (auto info = parseGoldSrcInfo(*reply); info.ok()) written(info.value());
      break;
    case 2:
      (void)parseSourcePlayers(*reply);
      break;
    default:
      if (auto rules = parseSourceRules(type, *reply); rules.ok()) {
        statprobe::SourceQuery_A2SInfo info;
        info.Rules = std::move(rules).value();
        written(info);
      }
  }
  return 0;
}
