// SPDX-License-Identifier: MIT
// The Source server query's (A2S, UDP) requests and the demo's canned
// replies: information, players and rules, each after the challenge that a
// request without it gets. GoldSrc (goldsrc_replies.h) answers the same
// requests and shares the challenge, players and rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// An A2S_INFO request, with or without a challenge after it.
bool isInfoRequest(const uint8_t* request, std::size_t size);
// A player (U) or rules (V) request: the type and a challenge.
bool isRequest(const uint8_t* request, std::size_t size, char type);
// Whether the request holds the demo's challenge at offset at.
bool hasChallenge(const uint8_t* request, std::size_t size, std::size_t at);

// S2C_CHALLENGE with the demo's challenge.
Bytes sourceChallenge();
// The players (D) and rules (E) replies.
Bytes sourcePlayersReply();
Bytes sourceRulesReply();

// The Source server's reply to a datagram to port: the challenge, or with
// it the information, players or rules; empty for anything else.
Bytes sourceReply(const uint8_t* request, std::size_t size, uint16_t port);

// Whether a datagram's first byte is FF, as every A2S request's is.
bool isA2SRequest(const uint8_t* request, std::size_t size);
// sourceReply's datagram, when it has one.
std::vector<Bytes> sourceReplies(const uint8_t* request, std::size_t size, uint16_t port);
// Source's part: every datagram that begins FF.
inline constexpr Speaker kSourceSpeaker{"source", isA2SRequest, sourceReplies};

}  // namespace statprobe::demo
