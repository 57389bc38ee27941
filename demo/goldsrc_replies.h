// SPDX-License-Identifier: MIT
// The A2S queries as a GoldSrc server (Counter-Strike 1.6) answers them:
// the requests are the Source ones (source_replies.h); the answers differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// The datagrams that answer a request to port, in order: for the
// information, without a challenge, the obsolete reply and then the
// standard one (as servers of both eras send); players and rules after a
// challenge, in GoldSrc's split form. None for anything else.
std::vector<Bytes> goldSrcReplies(const uint8_t* request, std::size_t size, uint16_t port);

// GoldSrc's part: the datagrams Source would take (isA2SRequest), which
// the two never share: -protocols names one of them.
bool isGoldSrcRequest(const uint8_t* request, std::size_t size);
inline constexpr Speaker kGoldSrcSpeaker{"goldsrc", isGoldSrcRequest, goldSrcReplies};

}  // namespace statprobe::demo
