// SPDX-License-Identifier: MIT
#include "replies.h"

#include "minecraft_status.h"

namespace statprobe::demo {

void answerStream(Bytes& pending, Bytes& out, const Enabled& enabled) {
  const auto all = speakers();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (enabled.has(i) && all[i].stream != nullptr && all[i].stream(pending, out)) return;
  }
  // A TCP port reads the status exchange's frames even when it answers
  // none of them.
  answerStatusFrames(pending, out, false);
}

std::vector<Bytes> datagramReplies(const uint8_t* request, std::size_t size, uint16_t port, const Enabled& enabled) {
  const auto all = speakers();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (enabled.has(i) && all[i].claims != nullptr && all[i].claims(request, size)) {
      return all[i].replies(request, size, port);
    }
  }
  return {};
}

}  // namespace statprobe::demo
