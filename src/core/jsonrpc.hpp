// JSON-RPC 2.0 answers as text, the one writer of both envelopes for the server and zelk-mcp:
// compact, members in ascending key order ({"error","id","jsonrpc"} or {"id","jsonrpc","result"}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zelk::jsonrpc {

// Appends the id as an envelope shows it: the value, or null for none (nullptr).
void write_id(std::string& out, const json::Value* id);

// Appends {"id":...,"jsonrpc":"2.0","result":...}, the result's text appended by
// `write_result(out)`: for a result that is written straight from parts, never built as a value.
template <class WriteResult>
void write_result_with(std::string& out, const json::Value* id, WriteResult&& write_result) {
  out.append("{\"id\":");
  write_id(out, id);
  out.append(",\"jsonrpc\":\"2.0\",\"result\":");
  write_result(out);
  out.push_back('}');
}

// Appends {"id":...,"jsonrpc":"2.0","result":...}.
void write_result(std::string& out, const json::Value* id, const json::Value& result);

// Appends {"error":{"code":...,"message":...},"id":...,"jsonrpc":"2.0"}.
void write_error(std::string& out, const json::Value* id, std::int64_t code,
                 std::string_view message);

}  // namespace zelk::jsonrpc
