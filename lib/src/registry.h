// SPDX-License-Identifier: MIT
// The registry: every protocol the library speaks, each with its facts and
// what makes it, side by side in one table (registry.cpp). Detect, DetectMany,
// the protocol names of the public API, the fuzz targets and the tests all
// take their protocols from here.
#pragma once

#include <span>
#include <string_view>

#include "internal/protocol.h"

namespace statprobe::internal {

// The one instance of P, made with the facts of its registry entry.
template <class P>
const Protocol& single(const ProtocolFacts& facts) {
  static const P protocol(facts);
  return protocol;
}

struct RegistryEntry {
  ProtocolFacts facts;
  // Tried when a run names no protocols: Detect always, DetectMany without
  // ManyOptions::Protocols. The others are tried only when named.
  bool usual;
  const Protocol& (*make)(const ProtocolFacts& facts);
};

// P's entry: its facts, with the replies P itself declares (P::kReplies),
// so that a row cannot tell the engine otherwise than P's Execute does.
template <class P>
constexpr RegistryEntry entryOf(ProtocolFacts facts, bool usual) {
  facts.Replies = P::kReplies;
  return {facts, usual, &single<P>};
}

// Every entry, in registry order: the order that breaks ties of priority.
std::span<const RegistryEntry> registry();

// Every protocol, made, in registry order.
std::span<const Protocol* const> registeredProtocols();

// How the replies of every udp protocol begin (ReplyMatch): each one's
// Leads, and its Heads as leads of their four bytes.
std::span<const ReplyLead> knownReplyLeads();

// The registry's instance of P.
template <class P>
const P& registered() {
  for (const RegistryEntry& entry : registry()) {
    if (entry.make == &single<P>) return static_cast<const P&>(entry.make(entry.facts));
  }
  __builtin_trap();  // P is no protocol of the registry: a fault of the caller
}

}  // namespace statprobe::internal
