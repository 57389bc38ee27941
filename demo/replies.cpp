// SPDX-License-Identifier: MIT
#include "replies.h"

#include "minecraft_status.h"

namespace statprobe::demo {

void answerStream(Bytes& pending, Bytes& out, const Enabled& enabled) {
  for (std::size_t i = 0; i < std::size(kSpeakers); ++i) {
    if (enabled.has(i) && kSpeakers[i].stream != nullptr && kSpeakers[i].stream(pending, out)) return;
  }
  // A TCP port reads the status exchange's frames even when it answers
  // none of them.
  answerStatusFrames(pending, out, false);
}

std::vector<Bytes> datagramReplies(const uint8_t* request, std::size_t size, uint16_t port, const Enabled& enabled) {
  for (std::size_t i = 0; i < std::size(kSpeakers); ++i) {
    const Speaker& speaker = kSpeakers[i];
    if (enabled.has(i) && speaker.claims != nullptr && speaker.claims(request, size)) {
      return speaker.replies(request, size, port);
    }
  }
  return {};
}

}  // namespace statprobe::demo
