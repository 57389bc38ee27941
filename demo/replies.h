// SPDX-License-Identifier: MIT
// The canned answers of the protocols a server speaks, chosen by what a
// request looks like. None of this keeps state: the Minecraft query, which
// keeps a challenge per client, is query_state.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "protocols.h"

namespace statprobe::demo {

// Takes what a TCP client's input holds whole off its front and appends the
// answers to its output: the first enabled speaker whose input it is (HTTP
// requests, a legacy ping, status frames) answers; status frames that none answers are
// taken in silence.
void answerStream(Bytes& pending, Bytes& out, const Enabled& enabled);

// The datagrams that answer one stateless request (of one byte or more) to
// port, in order, from the first enabled speaker whose request it is
// (FiveM's getinfo, Quake 3's getstatus, Source or GoldSrc for FF, Bedrock
// for 01, Mumble for 00); none for anything else.
std::vector<Bytes> datagramReplies(const uint8_t* request, std::size_t size, uint16_t port, const Enabled& enabled);

}  // namespace statprobe::demo
