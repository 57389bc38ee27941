// SPDX-License-Identifier: MIT
// Minecraft's texts as players read them: formatting codes are a section
// sign (U+00A7) and the character after it, which the game turns into a
// colour or a style and never shows; a chat component is a text with its
// parts, which the game shows one after the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace statprobe::internal {

// The text without its formatting codes: each section sign and the one
// character after it go (a section sign at the very end goes alone). Bytes
// that are not valid UTF-8 count as one character each.
std::string withoutFormatting(std::string_view text);

// Flattens a chat component, in one pass, from the events of a JSON parser
// that reports the component's value and nothing else, with strings, numbers
// and member names in parts (the parts of one token before its last):
// a string is its text (invalid UTF-8 becoming U+FFFD), a number or boolean
// its text as written; an object is its "text" (a string, number or
// boolean) or else its "translate" (a string), followed by its "extra"
// (an array) flattened; an array is its elements flattened one after the
// other; member names are the game's, exact, and any other value is no
// part of the text. A null component is the empty text. Formatting codes
// are kept: withoutFormatting removes them.
class ChatFlattener {
 public:
  // Ready for a fresh component.
  void Reset();

  void ObjectBegin();
  void ArrayBegin();
  // The end of the innermost open object or array.
  void End();
  void KeyPart(std::string_view part);
  void Key(std::string_view rest);
  void Part(std::string_view part);
  // A string, number or boolean, as its text: the rest after its parts.
  void Scalar(std::string_view rest, bool isString);
  void Null();

  // The flattened text, once the component has ended.
  const std::string& Result() const { return result_; }

 private:
  // What a value is to the component around it.
  enum class Role { Root, Element, Text, Translate, Extra, Ignored };
  enum class Value { String, Primitive, Container };

  // What a component says is known only at its end (its "text" may follow
  // its "extra"), so each open component keeps its own text and the
  // flattened text of its extra components until then.
  struct Frame {
    bool object = false;
    Role role = Role::Ignored;
    Role next = Role::Ignored;  // an object's: the role of its next member's value
    bool hasText = false;
    bool hasTranslate = false;
    std::string text{};
    std::string translate{};
    std::string extra{};  // an object's extra components, flattened; an array's elements
  };

  Role role() const;
  void open(bool object);
  void deliver(Role place, std::string flat, Value kind);

  std::vector<Frame> frames_;
  std::size_t ignored_ = 0;  // open containers inside a value that is no component
  std::string result_;
  std::string part_;  // a string or number that comes in parts
  std::string key_;   // a member name that comes in parts
};

}  // namespace statprobe::internal
