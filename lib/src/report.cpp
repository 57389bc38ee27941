// SPDX-License-Identifier: MIT
#include "statprobe/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "internal/utf8.h"
#include "statprobe/api/field_traits.h"

namespace statprobe {

ReportSink::ReportSink(Flush flush, std::size_t capacity) : flush_(std::move(flush)) { allocate(capacity); }

ReportSink::ReportSink(Flush flush, std::span<char> storage) : flush_(std::move(flush)) {
  if (storage.empty()) {
    allocate(kDefaultCapacity);
    return;
  }
  buffer_ = storage.data();
  capacity_ = storage.size();
}

void ReportSink::allocate(std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  owned_.reset(new (std::nothrow) char[capacity]);
  if (owned_) {
    buffer_ = owned_.get();
    capacity_ = capacity;
  } else {
    buffer_ = spare_;
    capacity_ = sizeof spare_;
    failure_ = Error::Local("out of memory");
  }
}

void ReportSink::appendOverflowing(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!ok()) return;  // dropped: nothing will take them
    if (size_ == capacity_) drain();
    const std::size_t room = std::min(capacity_ - size_, bytes.size());
    std::memcpy(buffer_ + size_, bytes.data(), room);
    size_ += room;
    bytes.remove_prefix(room);
  }
}

void ReportSink::drain() {
  const std::span<const char> pending(buffer_, size_);
  size_ = 0;
  if (!ok() || pending.empty()) return;
  try {
    Result<void> flushed = flush_(pending);
    if (!flushed.ok()) failure_ = flushed.error();
  } catch (const std::bad_alloc&) {
    failure_ = Error::Local("out of memory");
  }
}

Result<void> ReportSink::flush() {
  drain();
  if (!ok()) return *failure_;
  return {};
}

void ReportSink::fail(Error error) {
  if (ok()) failure_ = std::move(error);
}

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

template <class Out>
void writeEscapedByte(Out& out, unsigned char byte) {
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

// How many of text's first bytes are plain, kPlain's set: sixteen bytes at
// a time while they all are (a favicon is tens of kilobytes of them), then
// byte by byte.
std::size_t plainPrefix(std::string_view text) {
  using Block = unsigned char __attribute__((vector_size(16)));
  std::size_t plain = 0;
  for (; plain + sizeof(Block) <= text.size(); plain += sizeof(Block)) {
    Block block;
    std::memcpy(&block, text.data() + plain, sizeof block);
    const auto special = (block < 0x20) | (block == '"') | (block == '\\') | (block == '<') | (block == '>') |
                         (block == '&') | (block == 0xE2);
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof special);
    std::memcpy(halves, &special, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
  return plain;
}

// A run of valid UTF-8, escaped for the report.
template <class Out>
void writeValidRun(Out& out, std::string_view run) {
  while (!run.empty()) {
    // Runs of plain bytes, most of any text, are copied at once.
    const std::size_t plain = plainPrefix(run);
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

// One writer for both outputs: a string (appendJsonString) and a sink.
template <class Out>
void writeString(Out& out, std::string_view text) {
  out += '"';
  internal::walkUtf8(
      text, [&](std::string_view run) { writeValidRun(out, run); }, [&](unsigned char) { out += "\\ufffd"; });
  out += '"';
}

template <class T>
void writeValue(ReportSink& out, const T& value);

template <class Integer>
  requires std::is_integral_v<Integer>
void writeInteger(ReportSink& out, Integer value) {
  // Widened first so an 8-bit field is a number, never a character.
  using Wide = std::conditional_t<std::is_signed_v<Integer>, int64_t, uint64_t>;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<Wide>(value)).ptr;
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <FieldRecord Record>
void writeMembers(ReportSink& out, const Record& record, bool& first);

// Whether a member's name is written as it is: plain bytes alone, as every
// name spelt from a C++ identifier is.
constexpr bool plainName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}
template <class Record, class Value>
constexpr bool plainName(const Embedded<Record, Value>&) {
  return true;
}
template <class Named>
constexpr bool plainName(const Named& field) {
  return plainName(field.name);
}

// A member's name and its colon: copied when the record's names are known
// plain when the library is built, escaped otherwise.
template <bool PlainNames>
void writeName(ReportSink& out, std::string_view name) {
  if constexpr (PlainNames) {
    out += '"';
    out.append(name);
    out += "\":";
  } else {
    writeString(out, name);
    out += ':';
  }
}

template <bool PlainNames, class Record, class Value>
void writeMember(ReportSink& out, const Record& record, const Field<Record, Value>& field, bool& first) {
  if (!first) out += ',';
  first = false;
  writeName<PlainNames>(out, field.name);
  writeValue(out, record.*field.member);
}

template <bool PlainNames, class Record, class Value>
void writeMember(ReportSink& out, const Record& record, const Omissible<Record, Value>& field, bool& first) {
  const auto& value = record.*field.member;
  if (!value) return;
  if (!first) out += ',';
  first = false;
  writeName<PlainNames>(out, field.name);
  writeValue(out, *value);
}

template <bool PlainNames, class Record, class Value>
void writeMember(ReportSink& out, const Record& record, const Embedded<Record, Value>& embedded, bool& first) {
  writeMembers(out, record.*embedded.member, first);
}

template <FieldRecord Record>
void writeMembers(ReportSink& out, const Record& record, bool& first) {
  constexpr bool kPlainNames = std::apply([](const auto&... fields) { return (plainName(fields) && ...); },
                                          Record::fields());
  std::apply([&](const auto&... fields) { (writeMember<kPlainNames>(out, record, fields, first), ...); },
             Record::fields());
}

template <class T>
void writeValue(ReportSink& out, const T& value) {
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

// Adds whitespace outside strings as the compact text streams through, in
// pieces cut anywhere; the tokens themselves stay as they are.
class Indenter {
 public:
  Indenter(ReportSink& out, std::string_view prefix, std::string_view indent)
      : out_(out), prefix_(prefix), indent_(indent) {}

  void feed(std::span<const char> piece) {
    std::string_view compact(piece.data(), piece.size());
    while (!compact.empty()) {
      switch (state_) {
        case State::InString: {
          // A string's contents, most of the text, are copied at once.
          const std::size_t special = compact.find_first_of("\"\\");
          out_.append(compact.substr(0, special));
          if (special == std::string_view::npos) return;
          out_ += compact[special];
          state_ = compact[special] == '"' ? State::Between : State::Escaped;
          compact.remove_prefix(special + 1);
          break;
        }
        case State::Escaped:
          out_ += compact[0];
          compact.remove_prefix(1);
          state_ = State::InString;
          break;
        case State::Opened:
          state_ = State::Between;
          if (compact[0] == '}' || compact[0] == ']') {
            out_ += compact[0];  // empty: stays {} or []
            compact.remove_prefix(1);
          } else {
            newLine(++depth_);
          }
          break;
        case State::Between:
          between(compact[0]);
          compact.remove_prefix(1);
          break;
      }
    }
  }

  // The compact text has ended.
  void finish() {
    if (state_ == State::Opened) newLine(++depth_);
    state_ = State::Between;
  }

 private:
  // Opened: just after "{" or "[", before knowing whether it is empty.
  enum class State { Between, InString, Escaped, Opened };

  void between(char c) {
    switch (c) {
      case '"':
        state_ = State::InString;
        out_ += c;
        break;
      case '{':
      case '[':
        state_ = State::Opened;
        out_ += c;
        break;
      case '}':
      case ']':
        newLine(--depth_);
        out_ += c;
        break;
      case ',':
        out_ += c;
        newLine(depth_);
        break;
      case ':':
        out_ += ": ";
        break;
      default:
        out_ += c;
    }
  }

  void newLine(int depth) {
    out_ += '\n';
    out_.append(prefix_);
    for (int i = 0; i < depth; ++i) out_.append(indent_);
  }

  ReportSink& out_;
  std::string_view prefix_;
  std::string_view indent_;
  State state_ = State::Between;
  int depth_ = 0;
};

Result<std::string> collect(const std::function<void(ReportSink&)>& write) {
  std::string out;
  ReportSink sink([&out](std::span<const char> bytes) {
    out.append(bytes.data(), bytes.size());
    return Result<void>();
  });
  write(sink);
  if (Result<void> done = sink.flush(); !done.ok()) return done.error();
  return out;
}

}  // namespace

void writeJson(const results& report, ReportSink& sink) { writeValue(sink, report); }

void writeJsonIndented(const results& report, std::string_view prefix, std::string_view indent, ReportSink& sink) {
  Indenter indenter(sink, prefix, indent);
  ReportSink compact(
      [&](std::span<const char> bytes) {
        indenter.feed(bytes);
        return sink.ok() ? Result<void>() : Result<void>(sink.failure());
      },
      sink.capacity());
  writeValue(compact, report);
  if (Result<void> done = compact.flush(); !done.ok()) {
    sink.fail(done.error());
    return;
  }
  indenter.finish();
}

void writeJsonMembers(const results& report, ReportSink& sink) {
  bool first = true;
  writeMembers(sink, report, first);
}

void appendJsonString(std::string& out, std::string_view text) { writeString(out, text); }

Result<std::string> encodeJson(const results& report) {
  return collect([&](ReportSink& sink) { writeJson(report, sink); });
}

Result<std::string> encodeJsonIndented(const results& report, std::string_view prefix, std::string_view indent) {
  return collect([&](ReportSink& sink) { writeJsonIndented(report, prefix, indent, sink); });
}

}  // namespace statprobe
