// How provider answers become results: lists of items with fixed string fields, and page text
// cut to size.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zelk {

// One field of a result item and the provider member it is read from (see json::ListField).
using FieldMap = json::ListField;

// The provider's answer[member] array mapped item by item, as {"results":[items]}: every item
// gets all keys, each the member's string or "" (a non-object element gives all ""; for a field
// marked name_of_object, an object member gives its `name` when that is a string; a number
// field gives the member's number as a double, or 0.0). Anything but an object holding an array
// there gives an empty list. The strings are moved out of `answer`, which is used up.
json::Value map_results(json::Value&& answer, std::string_view member,
                        std::span<const FieldMap> fields);

// The same result read straight from the answer's text, as written text; null when the text is
// not JSON.
std::optional<json::Value> map_results_text(std::string_view answer, std::string_view member,
                                            std::span<const FieldMap> fields);

// Page text cut to at most 50,000 bytes at a character boundary, with a note of the full length.
std::string truncate_content(std::string text);

}  // namespace zelk
