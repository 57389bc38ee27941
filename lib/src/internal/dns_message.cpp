// SPDX-License-Identifier: MIT
// How: a reply is read in one pass, bounds checked at every step. Names are
// compared in their wire form, uncompressed and lowercased, so "a.b" with a
// label holding a dot can never equal "a" "b".
#include "internal/dns_message.h"

#include <algorithm>

namespace statprobe::internal::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMostName = 255;
constexpr std::size_t kMostLabel = 63;
// More CNAME links than this in one reply is a loop.
constexpr int kMostLinks = 16;
// Types that may stand beside an answer without being one.
constexpr uint16_t kTypeDname = 39;
constexpr uint16_t kTypeRrsig = 46;

constexpr uint8_t kFlagResponse = 0x80;
constexpr uint8_t kFlagTruncated = 0x02;
constexpr uint8_t kOpcodeMask = 0x78;
constexpr uint8_t kRcodeMask = 0x0f;
constexpr uint8_t kRcodeNoName = 3;

using Bytes = std::span<const uint8_t>;
using Name = std::vector<uint8_t>;  // wire form, lowercased, uncompressed

uint16_t read16(Bytes bytes, std::size_t at) { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The name at offset, following compression pointers (each must point
// before the label it is in, so they cannot loop). Gives where the name
// ends in place, or nullopt when it cannot be read.
std::optional<std::size_t> readName(Bytes message, std::size_t offset, Name& name) {
  name.clear();
  std::optional<std::size_t> end;
  std::size_t at = offset;
  while (true) {
    if (at >= message.size()) return std::nullopt;
    const uint8_t length = message[at];
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= message.size()) return std::nullopt;
      const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | message[at + 1];
      if (!end) end = at + 2;
      if (target >= at) return std::nullopt;
      at = target;
      continue;
    }
    if ((length & 0xc0) != 0) return std::nullopt;
    if (at + 1 + length > message.size()) return std::nullopt;
    name.push_back(length);
    for (std::size_t i = 0; i < length; ++i) name.push_back(lower(message[at + 1 + i]));
    if (name.size() > kMostName) return std::nullopt;
    if (length == 0) return end ? *end : at + 1;
    at += 1 + length;
  }
}

// Wire form to text: "mc.test", "" for the root.
std::string textOf(const Name& name) {
  std::string text;
  for (std::size_t at = 0; at < name.size() && name[at] != 0; at += 1u + name[at]) {
    if (!text.empty()) text += '.';
    for (std::size_t i = 0; i < name[at]; ++i) text += static_cast<char>(name[at + 1 + i]);
  }
  return text;
}

struct Record {
  Name owner;
  uint16_t type = 0;
  uint16_t klass = 0;
  std::size_t data = 0;  // offset of the record data in the message
  uint16_t length = 0;
};

}  // namespace

std::optional<std::vector<uint8_t>> encodeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::vector<uint8_t> wire;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMostLabel) return std::nullopt;
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  wire.push_back(0);
  if (wire.size() > kMostName) return std::nullopt;
  return wire;
}

std::vector<uint8_t> encodeQuery(uint16_t id, std::span<const uint8_t> name, uint16_t type, bool edns) {
  std::vector<uint8_t> query;
  query.reserve(kHeaderSize + name.size() + 4 + 11);
  put16(query, id);
  put16(query, 0x0100);  // a standard query, recursion desired
  put16(query, 1);       // one question
  put16(query, 0);
  put16(query, 0);
  put16(query, edns ? 1 : 0);
  query.insert(query.end(), name.begin(), name.end());
  put16(query, type);
  put16(query, kClassInternet);
  if (edns) {
    query.push_back(0);  // the root
    put16(query, kTypeOpt);
    put16(query, kUdpPayload);
    put16(query, 0);  // extended rcode, version 0
    put16(query, 0);  // no flags
    put16(query, 0);  // no options
  }
  return query;
}

Reply readReply(Bytes message, uint16_t id, std::span<const uint8_t> name, uint16_t type) {
  Reply reply;
  if (message.size() < kHeaderSize || read16(message, 0) != id) return reply;
  const uint8_t flags = message[2];
  if ((flags & kFlagResponse) == 0 || (flags & kOpcodeMask) != 0 || read16(message, 4) != 1) return reply;
  Name asked(name.begin(), name.end());
  for (uint8_t& c : asked) c = lower(c);
  Name owner;
  const auto questionEnd = readName(message, kHeaderSize, owner);
  if (!questionEnd || *questionEnd + 4 > message.size() || owner != asked ||
      read16(message, *questionEnd) != type || read16(message, *questionEnd + 2) != kClassInternet) {
    return reply;
  }
  // From here on the message is the reply to this question.
  reply.kind = Reply::Kind::Unreadable;
  const std::size_t answers = read16(message, 6);
  const std::size_t total = answers + read16(message, 8) + read16(message, 10);
  std::vector<Record> records;
  std::size_t at = *questionEnd + 4;
  for (std::size_t i = 0; i < total; ++i) {
    Record record;
    const auto fixed = readName(message, at, record.owner);
    if (!fixed || *fixed + 10 > message.size()) return reply;
    record.type = read16(message, *fixed);
    record.klass = read16(message, *fixed + 2);
    record.length = read16(message, *fixed + 8);
    record.data = *fixed + 10;
    if (record.data + record.length > message.size()) return reply;
    at = record.data + record.length;
    if (i < answers) records.push_back(std::move(record));
  }
  if ((flags & kFlagTruncated) != 0) {
    reply.kind = Reply::Kind::Truncated;
    return reply;
  }
  reply.rcode = message[3] & kRcodeMask;
  if (reply.rcode == kRcodeNoName) {
    reply.kind = Reply::Kind::NoName;
    return reply;
  }
  if (reply.rcode != 0) {
    reply.kind = Reply::Kind::Failure;
    return reply;
  }

  // The names the asked one leads to through CNAME records, in order.
  std::vector<Name> chain = {asked};
  for (int link = 0; link < kMostLinks; ++link) {
    const auto next = std::find_if(records.begin(), records.end(), [&](const Record& record) {
      return record.type == kTypeCname && record.klass == kClassInternet && record.owner == chain.back();
    });
    if (next == records.end()) break;
    Name target;
    const auto end = readName(message, next->data, target);
    if (!end || *end != next->data + next->length) return reply;
    if (std::find(chain.begin(), chain.end(), target) != chain.end()) break;
    chain.push_back(std::move(target));
  }
  const auto onChain = [&](const Name& candidate) {
    return std::find(chain.begin(), chain.end(), candidate) != chain.end();
  };
  bool foreign = false;
  for (const Record& record : records) {
    const bool ours = record.klass == kClassInternet && onChain(record.owner);
    if (ours && record.type == kTypeCname) continue;
    if (!ours || record.type != type) {
      if (record.type != kTypeDname && record.type != kTypeRrsig) foreign = true;
      continue;
    }
    const Bytes data = message.subspan(record.data, record.length);
    if (type == kTypeA) {
      if (data.size() != 4) return reply;
      boost::asio::ip::address_v4::bytes_type bytes;
      std::copy(data.begin(), data.end(), bytes.begin());
      reply.addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (type == kTypeAaaa) {
      if (data.size() != 16) return reply;
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(data.begin(), data.end(), bytes.begin());
      reply.addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    } else if (type == kTypeSrv) {
      if (data.size() < 7) return reply;
      Name target;
      const auto end = readName(message, record.data + 6, target);
      if (!end || *end != record.data + record.length) return reply;
      reply.services.push_back({textOf(target), read16(message, record.data), read16(message, record.data + 2),
                                read16(message, record.data + 4)});
    }
  }
  const bool used = !reply.addresses.empty() || !reply.services.empty();
  reply.kind = !used && foreign ? Reply::Kind::NotAnAnswer : Reply::Kind::Answer;
  return reply;
}

}  // namespace statprobe::internal::dns
