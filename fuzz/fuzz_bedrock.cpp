// SPDX-License-Identifier: MIT
// The Bedrock pong parser on any datagram: an answer or an error, never a
// crash. The time it checks is the datagram's own, so the advertisement is
// reached; every answer is written as a report, and its fields are those
// of its text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/protocols/minecraft_bedrock.h"
#include "statprobe/report.h"
#include "statprobe/statprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace statprobe::internal;
  uint64_t time = 0;
  for (std::size_t i = 1; i < 9 && i < size; ++i) time = (time << 8) | data[i];
  Packet reply(std::vector<uint8_t>(data, data + size));
  auto raw = parseBedrockPong(reply, time);
  if (raw.ok()) {
    const statprobe::Response answer = bedrockAnswer(raw.value());
    if (!statprobe::encodeJson({"minecraft_bedrock", answer}).ok()) std::abort();
    if (statprobe::MessageOfTheDay(statprobe::Detection{answer, "minecraft_bedrock"}) != answer.Name) std::abort();
  }
  // The advertisement alone: no field holds a separator.
  const auto advertised = parseAdvertisement(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string* field : {&advertised.Edition, &advertised.MOTD, &advertised.Version, &advertised.ServerID,
                                   &advertised.LevelName, &advertised.GameMode}) {
    if (field->find(';') != std::string::npos) std::abort();
  }
  return 0;
}
