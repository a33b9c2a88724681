#include "brokers/params.hpp"

namespace zelk {

std::int64_t read_num_results(const json::Value& params) {
  const json::Value* n = params.find("num_results");
  return n && n->is_int() ? n->as_int() : 10;
}

bool read_flag(const json::Value& params, std::string_view name, bool fallback) {
  const json::Value* v = params.find(name);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

}  // namespace zelk
