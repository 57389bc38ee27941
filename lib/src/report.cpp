#include "statprobe/report.h"

#include <array>
#include <charconv>
#include <type_traits>

#include "internal/utf8.h"

namespace statprobe {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes of valid UTF-8 copied as they are: printable ASCII apart from
// the quote, the backslash and the HTML-sensitive <, > and &, and every byte
// of a multi-byte character apart from the lead byte 0xE2, with which U+2028
// and U+2029 begin.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < 0x100; ++byte) plain[byte] = true;
  for (const char special : std::string_view("\"\\<>&\xe2")) plain[static_cast<unsigned char>(special)] = false;
  return plain;
}();

void writeEscapedByte(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:  // other control bytes and <, >, &
      out += "\\u00";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
  }
}

// A run of valid UTF-8, escaped for the report.
void writeValidRun(std::string& out, std::string_view run) {
  while (!run.empty()) {
    // Runs of plain bytes, most of any text, are copied at once.
    std::size_t plain = 0;
    while (plain < run.size() && kPlain[static_cast<unsigned char>(run[plain])]) ++plain;
    out.append(run.substr(0, plain));
    run.remove_prefix(plain);
    if (run.empty()) break;
    const auto byte = static_cast<unsigned char>(run[0]);
    if (byte != 0xE2) {
      writeEscapedByte(out, byte);
      run.remove_prefix(1);
      continue;
    }
    // Valid JSON, but line terminators to JavaScript. The run is valid, so
    // two continuation bytes follow the lead byte.
    if (run[1] == '\x80' && (run[2] == '\xa8' || run[2] == '\xa9')) {
      out += run[2] == '\xa8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(run.substr(0, 3));
    }
    run.remove_prefix(3);
  }
}

void writeString(std::string& out, std::string_view text) {
  out += '"';
  internal::walkUtf8(
      text, [&](std::string_view run) { writeValidRun(out, run); }, [&](unsigned char) { out += "\\ufffd"; });
  out += '"';
}

template <class T>
void writeValue(std::string& out, const T& value);

template <class Integer>
  requires std::is_integral_v<Integer>
void writeInteger(std::string& out, Integer value) {
  // Widened first so an 8-bit field is a number, never a character.
  using Wide = std::conditional_t<std::is_signed_v<Integer>, int64_t, uint64_t>;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<Wide>(value)).ptr;
  out.append(digits, end);
}

template <FieldRecord Record>
void writeMembers(std::string& out, const Record& record, bool& first);

template <class Record, class Value>
void writeMember(std::string& out, const Record& record, const Field<Record, Value>& field, bool& first) {
  if (!first) out += ',';
  first = false;
  writeString(out, field.name);
  out += ':';
  writeValue(out, record.*field.member);
}

template <class Record, class Value>
void writeMember(std::string& out, const Record& record, const Embedded<Record, Value>& embedded, bool& first) {
  writeMembers(out, record.*embedded.member, first);
}

template <FieldRecord Record>
void writeMembers(std::string& out, const Record& record, bool& first) {
  std::apply([&](const auto&... fields) { (writeMember(out, record, fields, first), ...); }, Record::fields());
}

template <class T>
struct IsOptionalList : std::false_type {};
template <class T>
struct IsOptionalList<std::optional<std::vector<T>>> : std::true_type {};

template <class T>
void writeValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, bool>, "the report holds no true/false values");
    writeInteger(out, value);
  } else if constexpr (IsOptionalList<T>::value) {
    if (!value) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (i != 0) out += ',';
      writeValue(out, (*value)[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, RawRecord>) {
    std::visit(
        [&](const auto& raw) {
          if constexpr (std::is_same_v<std::decay_t<decltype(raw)>, std::monostate>) {
            out += "null";
          } else {
            writeValue(out, raw);
          }
        },
        value);
  } else {
    static_assert(FieldRecord<T>, "every value of the report is a text, an integer, a list or a record");
    out += '{';
    bool first = true;
    writeMembers(out, value, first);
    out += '}';
  }
}

void newLine(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Adds whitespace outside strings; the tokens themselves stay as they are.
std::string indentCompact(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newLine(out, prefix, indent, ++depth);
        }
        break;
      case '}':
      case ']':
        newLine(out, prefix, indent, --depth);
        out += c;
        break;
      case ',':
        out += c;
        newLine(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> encodeJson(const results& report) {
  std::string out;
  writeValue(out, report);
  return out;
}

Result<std::string> encodeJsonIndented(const results& report, std::string_view prefix, std::string_view indent) {
  std::string compact;
  writeValue(compact, report);
  return indentCompact(compact, prefix, indent);
}

}  // namespace statprobe
