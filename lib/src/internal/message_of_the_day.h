// SPDX-License-Identifier: MIT
// Which Raw records have a message of the day, so that a record that carries
// one cannot come without the MessageOfTheDay overload that reads it
// (statprobe/api/structs.h): the public MessageOfTheDay of a Detection would
// otherwise answer nothing for it, silently.
#pragma once

#include <concepts>
#include <string>
#include <variant>

#include "statprobe/api/structs.h"

namespace statprobe::internal {

// A record that carries a message of the day: a Description or a MOTD.
template <class Raw>
concept CarriesMessageOfTheDay =
    requires(const Raw& raw) { raw.Description; } || requires(const Raw& raw) { raw.MOTD; };

// A record with its own MessageOfTheDay overload.
template <class Raw>
concept ReadsMessageOfTheDay = requires(const Raw& raw) {
  { MessageOfTheDay(raw) } -> std::same_as<std::string>;
};

// Whether every alternative of a Raw variant that carries a message of the
// day has its overload.
template <class Variant>
inline constexpr bool kEveryMessageOfTheDayRead = false;
template <class... Raw>
inline constexpr bool kEveryMessageOfTheDayRead<std::variant<Raw...>> =
    ((!CarriesMessageOfTheDay<Raw> || ReadsMessageOfTheDay<Raw>) && ...);

}  // namespace statprobe::internal
