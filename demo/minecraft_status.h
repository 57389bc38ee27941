// SPDX-License-Identifier: MIT
// The Minecraft status exchange (TCP) as the demo answers it: frames of a
// varint length and a body; a handshake is taken in silence, a status
// request gets the canned status (with a favicon of realistic size), a
// ping comes back as its pong.
#pragma once

#include "bytes.h"
#include "speaker.h"

namespace statprobe::demo {

// Takes every whole frame off the front of a client's input and appends the
// answers to its output; with answer false the frames are taken and
// nothing is answered.
void answerStatusFrames(Bytes& pending, Bytes& out, bool answer);

// answerStatusFrames answering; always true.
bool answerStatus(Bytes& pending, Bytes& out);
// The status exchange's part: every frame a TCP client sends that no
// protocol ahead of it takes.
inline constexpr Speaker kStatusSpeaker{"minecraft_tcp", nullptr, nullptr, answerStatus};

}  // namespace statprobe::demo
