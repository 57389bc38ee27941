// SPDX-License-Identifier: MIT
#include "legacy_ping.h"

#include <cstdint>
#include <iterator>
#include <string>

#include "canned_server.h"

namespace statprobe::demo {
namespace {

// The kick packet that answers a legacy ping: FF, the length in UTF-16
// units, the text in UTF-16BE. A bare FE (clients before 1.4) gets the old
// form, FE 01 (1.4 and later) the new one, as servers of today answer.
Bytes legacyKick(bool oldForm) {
  const std::u16string players(1, static_cast<char16_t>(u'0' + std::size(kPlayers)));
  std::u16string text;
  if (oldForm) {
    text = u"A statprobe demo server\u00a7" + players + u"\u00a720";
  } else {
    for (const std::u16string& field : {std::u16string(u"\u00a71"), std::u16string(u"127"), std::u16string(u"1.20.4"),
                                        std::u16string(u"A statprobe demo server"), players, std::u16string(u"20")}) {
      if (!text.empty()) text += u'\0';
      text += field;
    }
  }
  Bytes kick{0xFF, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  for (const char16_t unit : text) {
    kick.push_back(static_cast<uint8_t>(unit >> 8));
    kick.push_back(static_cast<uint8_t>(unit));
  }
  return kick;
}

}  // namespace

bool answerLegacyPing(Bytes& pending, Bytes& out) {
  if (pending.empty() || pending[0] != 0xFE) return false;
  if (pending.size() > 1 && pending[1] != 0x01) return false;  // a status frame of 254 bytes or more
  const Bytes kick = legacyKick(pending.size() == 1);
  out.insert(out.end(), kick.begin(), kick.end());
  pending.clear();
  return true;
}

}  // namespace statprobe::demo
