// SPDX-License-Identifier: MIT
// A value or the reason there is none.
//
// Errors are plain message texts: whoever receives one either handles it or
// passes it up unchanged, so the text that reaches the user is the one that
// was written where the failure happened.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace statprobe {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A failure of this machine (no descriptor, no buffer space, no memory),
  // not of the peer: it says nothing about what the peer would have answered.
  static Error Local(std::string text) {
    Error error(std::move(text));
    error.local_ = true;
    return error;
  }
  const std::string& text() const { return text_; }
  bool local() const { return local_; }

 private:
  std::string text_;
  bool local_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }

  // Only valid when ok().
  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }

  // Only valid when !ok().
  const Error& error() const { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace statprobe
