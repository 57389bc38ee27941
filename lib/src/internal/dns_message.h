// SPDX-License-Identifier: MIT
// DNS messages as the resolver asks and reads them, without I/O: one
// question in, one reply checked against it out.
//
// A reply is the answer to a question only when it says so whole: the QR
// bit set, a standard query's opcode, the question's id, exactly its one
// question (the name compared without regard to ASCII case, the type, class
// IN). Anything else is Foreign and is to be ignored, since anyone can send
// a datagram to the resolver's port. A reply to the question whose sections
// cannot be read as their counts say is Unreadable. Of a readable answer
// only the records of class IN are used that hold the asked type for the
// asked name or for a name it leads to through the reply's CNAME records;
// an answer section that holds records but none of those is NotAnAnswer
// (an address of the other family in reply to an A question, say), so the
// true answer can still come.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/srv_choice.h"

namespace statprobe::internal::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeOpt = 41;
constexpr uint16_t kClassInternet = 1;

// The UDP payload a query with EDNS0 advertises: every datagram the
// resolver reads is taken whole, up to the largest one UDP carries.
constexpr uint16_t kUdpPayload = 65507;

// The name as it goes into a question: labels of 1 to 63 bytes, 255 bytes in
// all, one trailing dot allowed. nullopt for a name that cannot be asked.
std::optional<std::vector<uint8_t>> encodeName(std::string_view name);

// A standard query with recursion desired for name (encoded), type, class
// IN; with edns, an OPT record advertising kUdpPayload.
std::vector<uint8_t> encodeQuery(uint16_t id, std::span<const uint8_t> name, uint16_t type, bool edns);

struct Reply {
  enum class Kind {
    Foreign,      // not a reply to this question: ignore it
    Unreadable,   // the reply to it, but its sections cannot be read
    Truncated,    // TC set: ask again over TCP
    Failure,      // the server failed or refused (rcode below)
    NoName,       // NXDOMAIN
    NotAnAnswer,  // records, but none of the asked type for the asked name
    Answer,       // NOERROR: the records below, possibly none (no data)
  };
  Kind kind = Kind::Foreign;
  uint8_t rcode = 0;
  std::vector<boost::asio::ip::address> addresses;  // A or AAAA
  std::vector<SrvRecord> services;                  // SRV
};

// Reads message as the reply to the question (id, name encoded as by
// encodeName, type).
Reply readReply(std::span<const uint8_t> message, uint16_t id, std::span<const uint8_t> name, uint16_t type);

}  // namespace statprobe::internal::dns
