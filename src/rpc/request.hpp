// The decoded JSON-RPC request and the decoding of an `/rpc` body into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json.hpp"

namespace zelk {

struct RpcRequest {
  std::optional<std::string> jsonrpc;  // never examined
  std::optional<json::Value> id;       // null counts as absent
  std::string method;
  json::Value params;  // null when absent
};

// Why a body could not become a request: malformed JSON (answered 400) or well-formed JSON that
// is not a request (answered 422).
struct DecodeError {
  enum class Kind { Syntax, Data } kind;
  json::Error error;
};

// Decodes the first JSON value of `body` into a request, in one pass: the first fault met in
// reading order decides. Whatever follows the first value is never read.
Expected<RpcRequest, DecodeError> decode_rpc_request(std::string_view body);

namespace detail {
// The two readings decode_rpc_request is made of (exposed for tests): the quick one of a usual
// request, false when the body is not of its shape (`out` is then to be dropped), and the full
// one, which every other body takes.
bool decode_plain(std::string_view body, RpcRequest& out);
Expected<RpcRequest, DecodeError> decode_in_full(std::string_view body);
}  // namespace detail

}  // namespace zelk
