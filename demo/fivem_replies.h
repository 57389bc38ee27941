// SPDX-License-Identifier: MIT
// A FiveM server's two faces on one port: getinfo over UDP, and its JSON
// documents over HTTP on TCP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// Whether a datagram is a getinfo request: FF FF FF FF "getinfo", then a
// space and the challenge, or nothing.
bool isFiveMRequest(const uint8_t* request, std::size_t size);

// The info response to a getinfo request: the demo's host name with colour
// codes, its players and room for more, and the challenge echoed.
Bytes fivemInfoReply(const uint8_t* request, std::size_t size);

// Whether a connection's input starts as an HTTP request does ("GET ", or a
// start of it while it is still arriving).
bool looksLikeHttp(const Bytes& pending);

// Takes the whole requests off the front of pending and appends their
// responses to out: /info.json, /players.json and /dynamic.json as a FiveM
// server has them, 404 for any other path, kept alive unless the client
// asks to close.
void answerHttp(Bytes& pending, Bytes& out);

// fivemInfoReply's datagram, when it has one.
std::vector<Bytes> fivemReplies(const uint8_t* request, std::size_t size, uint16_t port);
// answerHttp for input that looks like HTTP, taking it; false otherwise.
bool answerHttpRequests(Bytes& pending, Bytes& out);
// FiveM's part: getinfo on UDP, and its documents on TCP ahead of the
// Minecraft protocols.
inline constexpr Speaker kFiveMSpeaker{"fivem", isFiveMRequest, fivemReplies, answerHttpRequests};

}  // namespace statprobe::demo
