// SPDX-License-Identifier: MIT
#include "common/options.h"

#include <limits>

namespace statprobe::cli {
namespace {

// Reads command-line flags and the integers and booleans they carry. parseOptions walks the
// arguments from the front, looks each name up in the caller's table and passes the value to the
// caller's handler, stopping at the first failure. A handler can call readInteger, which rests on
// parseIntegerLiteral and words failures through invalidValue. Nothing here keeps state between
// calls.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // A digit or base prefix must come just before: 1__0 and _1 fail here, while 0x_1F passes
      // because the prefix set saw to '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in 1_, is caught here, after the loop.
  return saw != '_';
}

}  // namespace

// Sign, prefix and digits are consumed in turn; value is written only when the result is Ok.
DecimalStatus parseIntegerLiteral(std::string_view text, int64_t& value) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return DecimalStatus::Syntax;
  unsigned base = 10;
  if (text[0] == '0') {
    // At least one character must follow the prefix; a bare 0x falls to the octal branch, where x
    // is refused as a digit.
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      // A leading zero means octal: 010 is 8, 08 is a syntax error, and 0 alone leaves no digits
      // and stays 0.
      base = 8, text.remove_prefix(1);
    }
  }
  uint64_t magnitude = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return DecimalStatus::Syntax;
    }
    if (digit >= base) return DecimalStatus::Syntax;
    // Tested before multiplying, since unsigned overflow would wrap silently. In base 10 with
    // magnitude 1844674407370955161, a 5 still fits 64 bits and a 6 is out of range.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) return DecimalStatus::Range;
    magnitude = magnitude * base + digit;
  }
  if (underscores && !underscoresOk(whole)) return DecimalStatus::Syntax;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return DecimalStatus::Range;
  // Negated while unsigned, because 2^63 has no positive int64_t to negate.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return DecimalStatus::Ok;
}

std::optional<bool> parseSwitch(std::string_view value) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + std::string(why);
}

std::optional<std::string> readInteger(std::string_view value, std::string_view name, int64_t& number) {
  const DecimalStatus status = parseIntegerLiteral(value, number);
  if (status == DecimalStatus::Ok) return std::nullopt;
  return invalidValue(value, name, status == DecimalStatus::Range ? "value out of range" : "parse error");
}

namespace {

std::string shown(std::string_view text, const OptionStyle& style) {
  if (!style.quoteUnprintable) return std::string(text);
  for (const char c : text) {
    // Bytes from 0x80 up are quoted whether char is signed or not: signed they are negative and
    // meet the first test, unsigned the second.
    if (c <= ' ' || c >= 0x7F) return quote(text);
  }
  return std::string(text);
}

const OptionSpec* findOption(std::span<const OptionSpec> options, std::string_view name) {
  for (const OptionSpec& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool isHelp(const OptionStyle& style, std::string_view name) {
  for (const std::string_view help : style.helpNames) {
    if (help == name) return true;
  }
  return false;
}

}  // namespace

OptionsEnd parseOptions(std::span<const std::string_view> args, std::span<const OptionSpec> options,
                        const OptionStyle& style, const OptionHandler& handle) {
  const auto fail = [](std::string message) { return OptionsEnd{OptionsEnd::Kind::Failed, std::move(message), {}}; };
  while (!args.empty()) {
    const std::string_view argument = args.front();
    // A lone - counts as an operand and ends the options, like an argument without a dash.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) {  // "--" ends the options
        args = args.subspan(1);
        break;
      }
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + shown(argument, style));
    args = args.subspan(1);

    std::optional<std::string_view> value;
    // Split at the first equals sign, so -a=b=c gives name a and value b=c.
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (isHelp(style, name)) return OptionsEnd{OptionsEnd::Kind::Help, {}, {}};
    const OptionSpec* option = findOption(options, name);
    if (option == nullptr) return fail("flag provided but not defined: -" + shown(name, style));
    if (option->kind == OptionKind::Switch) {
      // A switch does not take the next argument: for a switch v, -v false turns it on and leaves
      // false as an operand. The handler sees true or false, however the value was spelt.
      const std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) + ": parse error");
      if (auto message = handle(*option, *on ? "true" : "false")) return fail(std::move(*message));
      continue;
    }
    // The next argument is taken whatever it looks like, even one starting with a dash.
    if (!value && !args.empty()) {
      value = args.front();
      args = args.subspan(1);
    }
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (auto message = handle(*option, *value)) return fail(std::move(*message));
  }
  return OptionsEnd{OptionsEnd::Kind::Done, {}, args};
}

}  // namespace statprobe::cli
