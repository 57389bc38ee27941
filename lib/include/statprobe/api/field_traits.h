// SPDX-License-Identifier: MIT
// What a value in a field list is, for the code that walks the lists
// (fields.h): the report writer, the status decoder, the batch's count of
// held bytes. A field holds a text, an integer, a record, an optional list
// (absent, or present and maybe empty) or a variant of records; each walker
// tells them apart with these traits alone, so that all of them agree.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "statprobe/api/fields.h"

namespace statprobe {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Entry = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Held = T;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// A list field: absent (null in the report) or present, maybe empty.
template <class T>
struct IsOptionalList : std::false_type {};
template <class T>
struct IsOptionalList<std::optional<std::vector<T>>> : std::true_type {
  using Entry = T;
};

}  // namespace statprobe
