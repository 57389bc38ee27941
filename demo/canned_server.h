// SPDX-License-Identifier: MIT
// The one server every canned reply describes: every protocol reports the
// same players and the same room for more.
#pragma once

namespace statprobe::demo {

inline constexpr const char* kPlayers[] = {"Alice", "Bob", "Carol"};
inline constexpr int kMaxPlayers = 20;

}  // namespace statprobe::demo
