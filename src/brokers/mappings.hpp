// How provider answers become results: lists of items with fixed string fields, and page text
// cut to size.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zelk {

// One string field of a result item and the provider member it is read from.
struct FieldMap {
  std::string_view key;     // result key; a mapping lists them in ascending order
  std::string_view member;  // provider member, matched exactly
  // An object found in the member stands for its own `name` member (SerpApi's news `source`).
  bool name_of_object = false;
};

// The provider's answer[member] array mapped item by item: every item gets all keys, each the
// member's string or "" (a non-object element gives all ""; for a field marked name_of_object,
// an object member gives its `name` when that is a string). Anything but an object holding an
// array there gives an empty list. The strings are moved out of `answer`, which is used up.
json::Value map_results(json::Value&& answer, std::string_view member,
                        std::span<const FieldMap> fields);

// Page text cut to at most 50,000 bytes at a character boundary, with a note of the full length.
std::string truncate_content(std::string text);

}  // namespace zelk
