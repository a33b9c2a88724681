// Readers of a broker method's optional params: a wrong type counts as not given.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.hpp"

namespace zelk {

// `num_results`: a JSON integer that fits in 64 signed bits, used as given; otherwise 10.
std::int64_t read_num_results(const json::Value& params);
// A boolean member, or `fallback` when missing or of another type.
bool read_flag(const json::Value& params, std::string_view name, bool fallback);

}  // namespace zelk
