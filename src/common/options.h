// SPDX-License-Identifier: MIT
// The option syntax every front end shares, with its message forms: one or
// two dashes, -name=value or -name value, a switch as -name or
// -name=BOOLEAN, "--" or the first argument that is not an option ends
// them. What each option means, and the usage text, stay with each command.
// Nothing here touches the network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/text.h"

namespace statprobe::cli {

// An integer literal as the options take it: optional sign, then decimal
// digits, or 0x/0o/0b and digits of that base, or a leading 0 and octal
// digits; single underscores between digits. It must fit a signed 64-bit
// number; value is set only on Ok.
DecimalStatus parseIntegerLiteral(std::string_view text, int64_t& value);

// "1", "t", "T", "TRUE", "true", "True" and their "false" forms.
std::optional<bool> parseSwitch(std::string_view value);

// `invalid value "VALUE" for flag -NAME: WHY`, the value quoted.
std::string invalidValue(std::string_view value, std::string_view name, std::string_view why);

// The option's value as an integer literal, or the message: invalidValue
// with "parse error" or "value out of range".
std::optional<std::string> readInteger(std::string_view value, std::string_view name, int64_t& number);

enum class OptionKind {
  Switch,  // -name or -name=BOOLEAN; never takes the next argument
  Value,   // -name=value or -name value
};

struct OptionSpec {
  std::string_view name;
  OptionKind kind = OptionKind::Value;
};

struct OptionStyle {
  // Names that ask for the usage text with status 0 (checked before the
  // options themselves).
  std::span<const std::string_view> helpNames;
  // A name or argument of a message that holds a control byte, a space or
  // a byte past ASCII is quoted, so no control byte reaches the terminal.
  // Off, they are shown as given (statprobe's fixed messages).
  bool quoteUnprintable = true;
};

struct OptionsEnd {
  enum class Kind {
    Done,    // every option was taken; rest is what follows them
    Help,    // a help name was given: the usage text, status 0
    Failed,  // message says why (no line feed)
  } kind = Kind::Done;
  std::string message;
  std::span<const std::string_view> rest;  // Done: the arguments after the options ("--" dropped)
};

// Called once per option in the order given, with its value (a switch's as
// "true" or "false"); a returned message fails the parse with it.
using OptionHandler = std::function<std::optional<std::string>(const OptionSpec& option, std::string_view value)>;

// args without the program name. Messages:
//   "bad flag syntax: ARGUMENT"
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"
//   `invalid boolean value "VALUE" for -NAME: parse error`
//   and the handler's own.
OptionsEnd parseOptions(std::span<const std::string_view> args, std::span<const OptionSpec> options,
                        const OptionStyle& style, const OptionHandler& handle);

}  // namespace statprobe::cli
