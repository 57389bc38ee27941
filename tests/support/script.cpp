// SPDX-License-Identifier: MIT
#include "support/script.h"

namespace statprobe::testing {

// Builds each step as a plain value that fills only the fields its kind uses; nothing happens
// until a peer plays the script.
Step receive(std::size_t count) { return {Step::Kind::Receive, {}, {}, count, {}}; }
Step send(Bytes data) { return {Step::Kind::Send, std::move(data), {}, 0, {}}; }
Step respond(std::function<Bytes(const Bytes&)> reply) { return {Step::Kind::Respond, {}, std::move(reply), 0, {}}; }
Step pause(std::chrono::milliseconds duration) { return {Step::Kind::Pause, {}, {}, 0, duration}; }
Step closeConnection() { return {Step::Kind::Close, {}, {}, 0, {}}; }

}  // namespace statprobe::testing
