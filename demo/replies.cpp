// SPDX-License-Identifier: MIT
#include "replies.h"

#include <utility>

#include "bedrock_replies.h"
#include "fivem_replies.h"
#include "goldsrc_replies.h"
#include "legacy_ping.h"
#include "minecraft_status.h"
#include "quake3_replies.h"
#include "mumble_replies.h"
#include "source_replies.h"

namespace statprobe::demo {

void answerStream(Bytes& pending, Bytes& out, const Enabled& enabled) {
  if (enabled.fivem && looksLikeHttp(pending)) {
    answerHttp(pending, out);
    return;
  }
  if (enabled.minecraftLegacy && answerLegacyPing(pending, out)) return;
  answerStatusFrames(pending, out, enabled.minecraftTcp);
}

std::vector<Bytes> datagramReplies(const uint8_t* request, std::size_t size, uint16_t port, const Enabled& enabled) {
  const auto one = [](Bytes reply) { return reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{std::move(reply)}; };
  if (enabled.fivem && isFiveMRequest(request, size)) return one(fivemInfoReply(request, size));
  if (enabled.quake3 && isQuake3Request(request, size)) return one(quake3Reply(request, size, port));
  if (request[0] == 0xFF && enabled.source) return one(sourceReply(request, size, port));
  if (request[0] == 0xFF && enabled.goldsrc) return goldSrcReplies(request, size, port);
  if (request[0] == 0x01 && enabled.minecraftBedrock) return one(bedrockPong(request, size, port));
  if (request[0] == 0x00 && enabled.mumble) return one(mumblePong(request, size));
  return {};
}

}  // namespace statprobe::demo
