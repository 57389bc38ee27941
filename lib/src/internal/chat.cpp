// SPDX-License-Identifier: MIT
#include "internal/chat.h"

#include <utility>

#include "internal/utf8.h"

namespace statprobe::internal {

// Turns Minecraft chat into plain text. The flattener is driven by parser events: an opening
// container pushes a frame or, where it cannot be a component, only raises a count; a key sets the
// role of the value after it; a finished value goes into the frame around it, or into the result
// at the root. Reset has to come before each new component. Stripping formatting codes is a
// separate pass over text.
std::string withoutFormatting(std::string_view text) {
  static constexpr std::string_view kSectionSign = "\xC2\xA7";
  std::string plain;
  plain.reserve(text.size());
  while (!text.empty()) {
    const auto sign = text.find(kSectionSign);
    plain.append(text.substr(0, sign));
    if (sign == std::string_view::npos) break;
    text.remove_prefix(sign + kSectionSign.size());
    if (!text.empty()) text.remove_prefix(decodeUtf8(text).size);
  }
  return plain;
}

void ChatFlattener::Reset() {
  frames_.clear();
  ignored_ = 0;
  result_.clear();
  part_.clear();
  key_.clear();
}

void ChatFlattener::ObjectBegin() { open(true); }
void ChatFlattener::ArrayBegin() { open(false); }

// While ignored_ is above zero, open pushes no frames, so the innermost open container is an
// ignored one and only the count drops. The frame is popped before delivery, so that deliver sees
// the parent at the back. Begin and end events must balance.
void ChatFlattener::End() {
  if (ignored_ != 0) {
    --ignored_;
    return;
  }
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  if (frame.object) {
    // Text wins over translate in whatever order they came:
    // {"extra":["b"],"translate":"t","text":"a"} gives "ab".
    std::string flat = frame.hasText ? std::move(frame.text) : frame.hasTranslate ? std::move(frame.translate) : "";
    flat += frame.extra;
    deliver(frame.role, std::move(flat), Value::Container);
  } else {
    deliver(frame.role, std::move(frame.extra), Value::Container);
  }
}

void ChatFlattener::KeyPart(std::string_view part) { key_.append(part); }

void ChatFlattener::Key(std::string_view rest) {
  key_.append(rest);
  if (ignored_ == 0 && !frames_.empty() && frames_.back().object) {
    frames_.back().next = key_ == "text" ? Role::Text : key_ == "translate" ? Role::Translate
                        : key_ == "extra"  ? Role::Extra : Role::Ignored;
  }
  key_.clear();
}

void ChatFlattener::Part(std::string_view part) { part_.append(part); }

void ChatFlattener::Scalar(std::string_view rest, bool isString) {
  part_.append(rest);
  if (ignored_ == 0) {
    std::string text;
    if (isString) {
      appendReplacingInvalid(text, part_);
    } else {
      text = part_;
    }
    deliver(role(), std::move(text), isString ? Value::String : Value::Primitive);
  }
  part_.clear();
}

void ChatFlattener::Null() {
  // Only a null root has an effect; inside a component it adds nothing.
  if (ignored_ == 0 && frames_.empty()) result_.clear();
}

ChatFlattener::Role ChatFlattener::role() const {
  if (frames_.empty()) return Role::Root;
  return frames_.back().object ? frames_.back().next : Role::Element;
}

void ChatFlattener::open(bool object) {
  const Role place = role();
  // Containers count only as components: the root, an element, or the
  // extra list of an object.
  const bool counts = ignored_ == 0 && (place == Role::Root || place == Role::Element || (place == Role::Extra && !object));
  if (!counts) {
    ++ignored_;
    return;
  }
  frames_.push_back({.object = object, .role = place});
}

void ChatFlattener::deliver(Role place, std::string flat, Value kind) {
  switch (place) {
    case Role::Root:
      result_ = std::move(flat);
      break;
    case Role::Element:
      frames_.back().extra += flat;
      break;
    case Role::Text:
      if (kind != Value::Container) {
        frames_.back().text = std::move(flat);
        frames_.back().hasText = true;
      }
      break;
    case Role::Translate:
      if (kind == Value::String) {
        frames_.back().translate = std::move(flat);
        frames_.back().hasTranslate = true;
      }
      break;
    case Role::Extra:
      // Only an array gets here as a container, since open ignores an object given as "extra". A
      // repeated "extra" replaces the earlier one.
      if (kind == Value::Container) frames_.back().extra = std::move(flat);
      break;
    case Role::Ignored:
      break;
  }
}

}  // namespace statprobe::internal
