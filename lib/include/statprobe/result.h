// SPDX-License-Identifier: MIT
// A value or the reason there is none.
//
// Errors are plain message texts: whoever receives one either handles it or
// passes it up unchanged, so the text that reaches the user is the one that
// was written where the failure happened. Beside its text an error has a
// kind, set where it was made, so a caller can tell a server that is down
// from one that is no game server without reading the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace statprobe {

enum class ErrorKind {
  Other,    // none of the below: a setting, a file, an unexpected failure
  Local,    // this machine ran short (no descriptor, no buffer space, no memory): says nothing of the peer
  Timeout,  // the peer did not answer within the time limit
  Refused,  // the peer's port is closed (connection refused, port unreachable)
  Network,  // any other failure to reach the peer (unreachable, reset, bad address)
  Lookup,   // the peer's name did not resolve
  Decode,   // the peer answered, but not as the protocol wants
};

// "other", "local", "timeout", "refused", "network", "lookup" or "decode".
std::string_view errorKindName(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other) : text_(std::move(text)), kind_(kind) {}
  // A failure of this machine (no descriptor, no buffer space, no memory),
  // not of the peer: it says nothing about what the peer would have answered.
  static Error Local(std::string text) { return Error(std::move(text), ErrorKind::Local); }
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool local() const { return kind_ == ErrorKind::Local; }
  // The same text with another kind.
  Error as(ErrorKind kind) const& { return Error(text_, kind); }
  Error as(ErrorKind kind) && { return Error(std::move(text_), kind); }

 private:
  std::string text_;
  ErrorKind kind_;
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

inline std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Local:
      return "local";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Lookup:
      return "lookup";
    case ErrorKind::Decode:
      return "decode";
    case ErrorKind::Other:
      break;
  }
  return "other";
}

}  // namespace statprobe
