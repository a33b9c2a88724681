#include "core/jsonrpc.hpp"

#include <charconv>

namespace zelk::jsonrpc {

void write_id(std::string& out, const json::Value* id) {
  if (id)
    json::write_to(out, *id);
  else
    out.append("null");
}

void write_result(std::string& out, const json::Value* id, const json::Value& result) {
  write_result_with(out, id, [&result](std::string& o) { json::write_to(o, result); });
}

void write_error(std::string& out, const json::Value* id, std::int64_t code,
                 std::string_view message) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
  out.append("{\"error\":{\"code\":").append(digits, end).append(",\"message\":");
  json::write_string(out, message);
  out.append("},\"id\":");
  write_id(out, id);
  out.append(",\"jsonrpc\":\"2.0\"}");
}

}  // namespace zelk::jsonrpc
