// SPDX-License-Identifier: MIT
// Field lists: each record names its fields once, in declaration order, and
// every writer walks that list. The order is the order of the members in the
// JSON report, so it is part of the tool's interface.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

namespace statprobe {

template <class Record, class Value>
struct Field {
  std::string_view name;
  Value Record::*member;
};

// A record whose members are written into the enclosing object, with no
// member of its own around them.
template <class Record, class Value>
struct Embedded {
  Value Record::*member;
};

// A member written only when it is present: an absent optional leaves the
// member out of the object, where an absent Field value is written null.
template <class Record, class Value>
struct Omissible {
  std::string_view name;
  std::optional<Value> Record::*member;
};

template <class Record, class Value>
constexpr Field<Record, Value> field(std::string_view name, Value Record::*member) {
  return {name, member};
}

template <class Record, class Value>
constexpr Omissible<Record, Value> omissible(std::string_view name, std::optional<Value> Record::*member) {
  return {name, member};
}

template <class Record, class Value>
constexpr Embedded<Record, Value> embed(Value Record::*member) {
  return {member};
}

// A record is any type with a static fields() list.
template <class T>
concept FieldRecord = requires { T::fields(); };

}  // namespace statprobe

// The member's name and pointer from one spelling, so they cannot drift apart.
#define STATPROBE_FIELD(Record, member) ::statprobe::field(#member, &Record::member)
// The same for a member left out of the report while it is absent.
#define STATPROBE_OMISSIBLE_FIELD(Record, member) ::statprobe::omissible(#member, &Record::member)
