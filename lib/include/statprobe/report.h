// The report: the answering protocol's name followed by the members of its
// Response, written as one JSON text whose bytes are fixed.
#pragma once

#include <string>
#include <string_view>

#include "statprobe/api/structs.h"
#include "statprobe/result.h"

namespace statprobe {

struct results {
  std::string Protocol;
  statprobe::Response Response;

  static constexpr auto fields() {
    return std::tuple{STATPROBE_FIELD(results, Protocol), embed(&results::Response)};
  }
};

// Compact text: no whitespace outside strings. Strings are escaped as HTML-safe
// JSON: <, > and & as \u003c, \u003e and \u0026, control bytes as \u00XX
// apart from \n, \r and \t, U+2028 and U+2029 escaped, and each byte that
// does not begin valid UTF-8 as \ufffd. Neither adds a final line feed.
Result<std::string> encodeJson(const results& report);

// The compact text with a line break after every "{", "[" and "," and before
// every closing bracket of a non-empty object or array; every new line starts
// with prefix and one indent per depth; ": " between a name and its value.
Result<std::string> encodeJsonIndented(const results& report, std::string_view prefix, std::string_view indent);

}  // namespace statprobe
