// SPDX-License-Identifier: MIT
#include "minecraft_status.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

std::string favicon() {
  // A stand-in for a 64x64 PNG of realistic size: the base64 alphabet over
  // and over, 12000 characters.
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string icon = "data:image/png;base64,";
  // The remainder stays below 64, so the literal's closing zero is never copied.
  for (int i = 0; i < 12000; ++i) icon += kBase64[i % 64];
  return icon;
}

// The JSON is joined by hand and names go in unescaped, so they must hold no quotes or
// backslashes. The id's last group keeps its twelve digits for up to nine players.
std::string statusText() {
  std::string sample;
  for (std::size_t i = 0; i < std::size(kPlayers); ++i) {
    if (i != 0) sample += ",";
    sample += "{\"name\":\"" + std::string(kPlayers[i]) + "\",\"id\":\"00000000-0000-4000-8000-00000000000" +
              std::to_string(i + 1) + "\"}";
  }
  return "{\"version\":{\"name\":\"Paper 1.20.4\",\"protocol\":765},\"players\":{\"max\":" +
         std::to_string(kMaxPlayers) + ",\"online\":" + std::to_string(std::size(kPlayers)) + ",\"sample\":[" +
         sample + "]},\"description\":{\"text\":\"A statprobe demo server\"},\"favicon\":\"" + favicon() +
         "\",\"enforcesSecureChat\":true}";
}

// The length counts the body alone, not its own bytes: 300 bytes of body are preceded by AC 02.
Bytes frame(const Bytes& body) {
  Bytes framed;
  appendVarint(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

// Built on the first call and then shared; the language makes that first construction happen once
// even with several threads.
const Bytes& statusResponse() {
  static const Bytes kStatusResponse = [] {
    Bytes reply{0x00};
    const std::string text = statusText();
    appendVarint(reply, text.size());
    append(reply, text);
    return frame(reply);
  }();
  return kStatusResponse;
}

}  // namespace

// Takes every whole frame off the front of pending and leaves a partial one for the next call.
// Without answer the frames are consumed just the same, but nothing is written.
void answerStatusFrames(Bytes& pending, Bytes& out, bool answer) {
  std::size_t consumed = 0;
  while (true) {
    uint64_t length = 0;
    std::size_t at = consumed;
    bool complete = false;
    // Seven bits a byte, lowest first, in five bytes at most: AC 02 is 44 + (2 << 7) = 300.
    for (int shift = 0; at < pending.size() && shift < 35; shift += 7) {
      const uint8_t byte = pending[at++];
      length |= uint64_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    // consumed has not moved yet, so the next call reads this frame again from its length.
    if (!complete || pending.size() - at < length) break;
    const auto body = pending.begin() + static_cast<long>(at);
    const auto bodyEnd = body + static_cast<long>(length);
    consumed = at + length;
    // An empty frame has no first byte to look at, so this comes before body is read.
    if (length == 0 || !answer) continue;
    // A handshake starts with 00 too, but is longer and gets no reply.
    if (*body == 0x00 && length == 1) {  // status request
      out.insert(out.end(), statusResponse().begin(), statusResponse().end());
    } else if (*body == 0x01) {  // ping: echo as pong
      appendVarint(out, length);
      out.insert(out.end(), body, bodyEnd);
    }
  }
  // Erased once, after the loop, because erasing shifts the bytes that the offsets refer to.
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
}

bool answerStatus(Bytes& pending, Bytes& out) {
  answerStatusFrames(pending, out, true);
  return true;
}

}  // namespace statprobe::demo
