// SPDX-License-Identifier: MIT
#include "internal/status_text.h"

#include <cstring>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/chat.h"
#include "internal/utf8.h"
#include "statprobe/api/field_traits.h"

namespace statprobe::internal {
namespace {

// Deeper documents fail instead of growing the parser's stack without end.
constexpr std::size_t kMaxDepth = 9999;
// What messages call the record that the whole document decodes into.
constexpr std::string_view kRootName = "the status record";

// --- what the parser is given ------------------------------------------------

// Boost.JSON refuses two things the decoding rules accept: an unpaired
// surrogate escape (which becomes U+FFFD) and an exponent beyond its int
// range. Both are rewritten without changing the text's length, so byte
// offsets in messages stay true and well-formedness is unchanged. The text
// is copied only when there is something to rewrite; no rewrite changes a
// byte that the scan reads later, so the scan reads the original.
std::optional<std::string> relaxedForParser(std::string_view text) {
  std::optional<std::string> relaxed;
  const auto rewritable = [&]() -> std::string& {
    if (!relaxed) relaxed.emplace(text);
    return *relaxed;
  };
  const std::size_t size = text.size();
  const auto hexAt = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > size || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {  // a string: only its escapes matter
      ++i;
      while (i < size) {
        // Jump to the string's end or its next escape, whichever comes first.
        const auto* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', size - i));
        const std::size_t end = quote != nullptr ? static_cast<std::size_t>(quote - text.data()) : size;
        const auto* escape = static_cast<const char*>(std::memchr(text.data() + i, '\\', end - i));
        if (escape == nullptr) {
          i = end;
          break;
        }
        i = static_cast<std::size_t>(escape - text.data());
        const auto unit = hexAt(i);
        if (!unit) {
          i += 2;  // a two-character escape
          continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        const auto next = high ? hexAt(i + 6) : std::nullopt;
        if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
          i += 12;  // a valid pair
          continue;
        }
        if (high || low) rewritable().replace(i + 2, 4, "FFFD");
        i += 6;
      }
      ++i;
      continue;
    }
    if ((c == 'e' || c == 'E') && i > 0 && isDigit(text[i - 1])) {
      std::size_t digits = i + 1;
      if (digits < size && (text[digits] == '+' || text[digits] == '-')) ++digits;
      std::size_t end = digits;
      while (end < size && isDigit(text[end])) ++end;
      // An exponent this long makes the number a double of no use to any
      // field; its value no longer matters, only that it stays a number.
      if (end - digits > 9) rewritable().replace(digits, end - digits, end - digits, '0');
      i = end;
      continue;
    }
    ++i;
  }
  return relaxed;
}

// Whether a member name equals a field name under simple case folding. The
// field names are ASCII, and only U+017F (long s) and U+212A (Kelvin sign)
// fold onto ASCII letters, so any other non-ASCII character (or invalid
// byte) matches no field.
bool sameFolded(std::string_view member, std::string_view field) {
  const auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; };
  while (!member.empty()) {
    const Utf8Rune rune = decodeUtf8(member);
    member.remove_prefix(rune.size);
    char32_t c = rune.value;
    if (c == 0x017F) {
      c = U's';
    } else if (c == 0x212A) {
      c = U'k';
    } else if (c >= 0x80) {
      return false;
    }
    if (field.empty() || fold(c) != fold(static_cast<unsigned char>(field.front()))) return false;
    field.remove_prefix(1);
  }
  return field.empty();
}

// --- the records' shapes, from their field lists ---------------------------

enum class Kind { Text, Integer, Record, List };

std::string_view expectedOf(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Integer:
      return "integer";
    case Kind::Record:
      return "object";
    case Kind::List:
      return "array";
  }
  return {};
}

struct Shape;

// Where the next value goes.
struct Slot {
  const Shape* shape = nullptr;  // nullptr: the value is skipped
  void* place = nullptr;         // the field; for an entry, the list it joins
  const Shape* list = nullptr;   // for an entry, the list's shape
  std::string_view name;         // the field's name; empty for the root and entries
};

// What the decoder needs to know of a value's type. Values are reached
// through untyped pointers so that one decoder serves every record.
struct Shape {
  Kind kind;
  // Records: points slot at the member whose name folds to name, if any.
  bool (*findMember)(void* record, std::string_view name, Slot& slot) = nullptr;
  // Lists.
  const Shape* entry = nullptr;
  void (*makeEmpty)(void* list) = nullptr;
  void (*makeAbsent)(void* list) = nullptr;
  void* (*append)(void* list) = nullptr;  // a fresh entry
};

bool holds(const Slot& slot, Kind kind) { return slot.shape != nullptr && slot.shape->kind == kind; }

// The value a slot stands for; an entry is added to its list at this point.
void* valueOf(const Slot& slot) { return slot.list != nullptr ? slot.list->append(slot.place) : slot.place; }

template <FieldRecord Record>
bool findMember(void* record, std::string_view name, Slot& slot);

template <class T>
constexpr Shape shapeOf();
template <class T>
constexpr Shape kShape = shapeOf<T>();

template <class T>
constexpr Shape shapeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {.kind = Kind::Text};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return {.kind = Kind::Integer};
  } else if constexpr (IsOptionalList<T>::value) {
    return {.kind = Kind::List,
            .entry = &kShape<typename IsOptionalList<T>::Entry>,
            .makeEmpty = [](void* list) { static_cast<T*>(list)->emplace(); },
            .makeAbsent = [](void* list) { static_cast<T*>(list)->reset(); },
            .append = [](void* list) -> void* { return &(*static_cast<T*>(list))->emplace_back(); }};
  } else {
    static_assert(FieldRecord<T>, "the status decoder reads texts, signed 64-bit integers, records and lists");
    return {.kind = Kind::Record, .findMember = &findMember<T>};
  }
}

template <class Record, class Value>
bool findField(Record& record, const Field<Record, Value>& field, std::string_view name, Slot& slot) {
  if (!sameFolded(name, field.name)) return false;
  slot = {&kShape<Value>, &(record.*field.member), nullptr, field.name};
  return true;
}

template <class Record, class Value>
bool findField(Record& record, const Embedded<Record, Value>& embedded, std::string_view name, Slot& slot) {
  return findMember<Value>(&(record.*embedded.member), name, slot);
}

template <FieldRecord Record>
bool findMember(void* record, std::string_view name, Slot& slot) {
  Record& fields = *static_cast<Record*>(record);
  return std::apply([&](const auto&... field) { return (findField(fields, field, name, slot) || ...); },
                    Record::fields());
}

// How many containers deep a value of the type can hold decoded values.
template <class T>
constexpr std::size_t depthOf();

template <class Record, class Value>
constexpr std::size_t depthOf(const Field<Record, Value>&) {
  return depthOf<Value>();
}

template <class Record, class Value>
constexpr std::size_t depthOf(const Embedded<Record, Value>&) {
  return depthOf<Value>() - 1;  // its members are the enclosing object's
}

template <class T>
constexpr std::size_t depthOf() {
  if constexpr (IsOptionalList<T>::value) {
    return 1 + depthOf<typename IsOptionalList<T>::Entry>();
  } else if constexpr (FieldRecord<T>) {
    return 1 + std::apply([](const auto&... field) { return std::max({std::size_t{0}, depthOf(field)...}); },
                          T::fields());
  } else {
    return 0;
  }
}

// --- the decoder -----------------------------------------------------------

using boost::json::error_code;
using JsonText = boost::json::string_view;

std::string_view viewOf(JsonText text) { return {text.data(), text.size()}; }

// Decodes into a fresh Root as the parser reports the document. Values that
// no field takes are skipped whole; after the first failure every value is.
template <FieldRecord Root>
class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Decoder(bool anyDescription) : anyDescription_(anyDescription) {}

  Root record;
  std::optional<std::string> failure;  // the first value that did not fit
  ChatFlattener description;           // the last description, as players read it
  bool described = false;              // whether there was one

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(JsonText, error_code&) { return true; }
  bool on_comment(JsonText, error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (tap()) {
      description.ObjectBegin();
      ++tapDepth_;
    }
    const Slot slot = current();
    if (holds(slot, Kind::Record)) return open(slot, valueOf(slot));
    mismatch(slot, "an object");
    return skip();
  }
  bool on_object_end(std::size_t, error_code&) {
    tapEnd();
    return close();
  }

  bool on_array_begin(error_code&) {
    if (tap()) {
      description.ArrayBegin();
      ++tapDepth_;
    }
    const Slot slot = current();
    if (isDescription(slot) && anyDescription_) return skip();  // a list of components
    if (holds(slot, Kind::List)) {
      void* list = valueOf(slot);
      slot.shape->makeEmpty(list);  // a later array replaces an earlier one
      return open(slot, list);
    }
    mismatch(slot, "an array");
    return skip();
  }
  bool on_array_end(std::size_t, error_code&) {
    tapEnd();
    return close();
  }

  bool on_key_part(JsonText part, std::size_t, error_code&) {
    if (tapping_) description.KeyPart(viewOf(part));
    if (!skipping()) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(JsonText part, std::size_t, error_code&) {
    if (tapping_) description.Key(viewOf(part));
    if (skipping()) return true;
    std::string_view name = viewOf(part);
    if (!key_.empty()) name = key_.append(name);
    // Keys come only in objects, and an object that is not skipped is a record.
    const Frame& object = frames_[depth_ - 1];
    pending_ = {};
    object.shape->findMember(object.place, name, pending_);
    key_.clear();
    return true;
  }

  bool on_string_part(JsonText part, std::size_t, error_code&) {
    if (tap()) description.Part(viewOf(part));
    if (string_ == nullptr) {
      const Slot slot = current();
      if (!holds(slot, Kind::Text)) return true;
      string_ = static_cast<std::string*>(valueOf(slot));
      string_->clear();
    }
    string_->append(part.data(), part.size());
    return true;
  }
  bool on_string(JsonText part, std::size_t, error_code&) {
    if (tap()) {
      description.Scalar(viewOf(part), true);
      tapScalarEnd();
    }
    if (string_ != nullptr) {  // the rest of a string that came in parts
      string_->append(part.data(), part.size());
      replaceInvalid(*string_);  // a character may straddle two parts
      string_ = nullptr;
      return true;
    }
    const Slot slot = current();
    if (isDescription(slot) && anyDescription_) {  // a component that is only its text
      record.Description.Text = description.Result();
      return true;
    }
    if (!holds(slot, Kind::Text)) return mismatch(slot, "a string");
    auto& text = *static_cast<std::string*>(valueOf(slot));
    text.clear();
    appendReplacingInvalid(text, viewOf(part));
    return true;
  }

  bool on_number_part(JsonText part, error_code&) {
    if (tap()) description.Part(viewOf(part));
    if (!skipping()) number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t value, JsonText part, error_code&) {
    tapNumber(part);
    const Slot slot = current();
    if (holds(slot, Kind::Integer)) {
      *static_cast<int64_t*>(valueOf(slot)) = value;
    } else if (slot.shape != nullptr) {
      mismatch(slot, numberText(part));
    }
    number_.clear();
    return true;
  }
  bool on_uint64(uint64_t, JsonText part, error_code&) {
    tapNumber(part);
    return notAnInteger(part, "beyond the signed 64-bit range");
  }
  bool on_double(double, JsonText part, error_code&) {
    tapNumber(part);
    return notAnInteger(part, "not an integer");
  }

  bool on_bool(bool value, error_code&) {
    if (tap()) {
      description.Scalar(value ? "true" : "false", false);
      tapScalarEnd();
    }
    return mismatch(current(), "a boolean");
  }
  bool on_null(error_code&) {
    if (tap()) {
      description.Null();
      tapScalarEnd();
    }
    // null leaves a field as it was, apart from lists and their entries.
    const Slot slot = current();
    if (slot.list != nullptr) {
      valueOf(slot);  // an empty entry
    } else if (holds(slot, Kind::List)) {
      slot.shape->makeAbsent(slot.place);
    }
    return true;
  }

 private:
  // An open container that decodes into a value.
  struct Frame {
    const Shape* shape;
    void* place;
    std::string_view name;  // the field's name; empty for the root and entries
  };

  bool skipping() const { return skipped_ != 0 || failure.has_value(); }

  // The root's description field itself (not its first member, which has
  // the same address).
  bool isDescription(const Slot& slot) const {
    return slot.place == &record.Description && slot.shape == &kShape<decltype(record.Description)>;
  }

  // Whether the flattener sees the value that starts or goes on now: every
  // event of the root's description, from its first to its last.
  bool tap() {
    if (!tapping_ && !skipping() && depth_ == 1 && isDescription(pending_)) {
      tapping_ = true;
      tapDepth_ = 0;
      described = true;
      description.Reset();
    }
    return tapping_;
  }
  // A container of the description ended; the description itself with the last.
  void tapEnd() {
    if (!tapping_) return;
    description.End();
    if (--tapDepth_ == 0) tapping_ = false;
  }
  // A scalar ended; the description itself when it is that scalar.
  void tapScalarEnd() {
    if (tapDepth_ == 0) tapping_ = false;
  }
  void tapNumber(JsonText part) {
    if (tap()) {
      description.Scalar(viewOf(part), false);
      tapScalarEnd();
    }
  }

  Slot current() {
    if (skipping()) return {};
    if (depth_ == 0) return {&kShape<Root>, &record, nullptr, {}};
    const Frame& top = frames_[depth_ - 1];
    if (top.shape->kind == Kind::List) return {top.shape->entry, top.place, top.shape, {}};
    return pending_;
  }

  bool open(const Slot& slot, void* place) {
    frames_[depth_++] = {slot.shape, place, slot.name};
    pending_ = {};
    return true;
  }
  bool skip() {
    ++skipped_;
    return true;
  }
  bool close() {
    if (skipped_ != 0) {
      --skipped_;
    } else {
      --depth_;
    }
    return true;
  }

  // The slot's path in messages: the field names from the root joined by dots.
  std::string pathOf(const Slot& slot) const {
    if (depth_ == 0) return std::string(kRootName);
    std::string path;
    for (std::size_t i = 0; i < depth_; ++i) {
      if (frames_[i].name.empty()) continue;
      if (!path.empty()) path += '.';
      path += frames_[i].name;
    }
    if (slot.list != nullptr) return "an entry of " + path;
    if (!path.empty()) path += '.';
    path += slot.name;
    return path;
  }

  std::string numberText(JsonText part) const { return "the number " + number_ + std::string(viewOf(part)); }
  bool notAnInteger(JsonText part, std::string_view why) {
    const Slot slot = current();
    if (holds(slot, Kind::Integer)) {
      fail(numberText(part) + " into " + pathOf(slot) + ": " + std::string(why));
    } else if (slot.shape != nullptr) {
      mismatch(slot, numberText(part));
    }
    number_.clear();
    return true;
  }

  bool mismatch(const Slot& slot, std::string_view what) {
    if (slot.shape == nullptr) return true;
    fail(std::string(what) + " into " + pathOf(slot) + ": " + std::string(expectedOf(slot.shape->kind)) + " expected");
    return true;
  }
  void fail(std::string what) { failure = "cannot decode " + std::move(what); }

  std::array<Frame, depthOf<Root>()> frames_{};
  std::size_t depth_ = 0;    // frames_ in use
  std::size_t skipped_ = 0;  // open containers inside a skipped value
  Slot pending_;             // where the value of the last member name goes
  std::string key_;          // a member name that comes in parts
  std::string* string_ = nullptr;  // the field a string in parts goes to
  std::string number_;       // a number that comes in parts, for messages
  bool anyDescription_;      // a description may be a string or an array too
  bool tapping_ = false;     // the flattener sees the events of the description
  std::size_t tapDepth_ = 0;  // its containers still open
};

}  // namespace

Result<MinecraftTCPRaw> decodeStatus(std::string_view text, bool anyDescription) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  const std::optional<std::string> relaxed = relaxedForParser(text);
  const std::string_view input = relaxed ? std::string_view(*relaxed) : text;
  try {
    boost::json::basic_parser<Decoder<MinecraftTCPRaw>> parser(options, anyDescription);
    error_code ec;
    const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec) return Error("invalid status JSON at byte " + std::to_string(used) + ": " + ec.message());
    if (used != input.size()) {
      return Error("invalid status JSON at byte " + std::to_string(used) + ": data after the top-level value");
    }
    auto& decoder = parser.handler();
    if (decoder.failure) return Error(*decoder.failure);
    if (decoder.described) decoder.record.plainDescription = withoutFormatting(decoder.description.Result());
    return std::move(decoder.record);
  } catch (const std::bad_alloc&) {
    throw;  // this machine's failure, not the text's: the caller reports it
  } catch (const std::exception& exception) {
    return Error(std::string("cannot decode the status JSON: ") + exception.what());
  }
}

}  // namespace statprobe::internal
