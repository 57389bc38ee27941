// SPDX-License-Identifier: MIT
// The Minecraft legacy server list ping (TCP) and the kick that answers it.
#pragma once

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// A connection whose first byte is FE is a legacy ping, as the game's own
// server tells them apart (FE and a byte other than 01 is a status frame of
// 254 bytes or more). Its kick answers it whole: then the kick is appended
// to out, the rest of the input is dropped, and true comes back; false,
// with nothing changed, for input that is no legacy ping.
bool answerLegacyPing(Bytes& pending, Bytes& out);

// The legacy ping's part: on TCP, ahead of the status exchange.
inline constexpr Speaker kLegacySpeaker{"minecraft_legacy", nullptr, nullptr, answerLegacyPing};

}  // namespace statprobe::demo
