/*
 * Builds failures under fixed JSON-RPC codes, and fetches required string parameters as views that
 * must not outlive params.
 */
#include "rpc/outcome.hpp"

namespace zelk {

Expected<std::string_view, Failure> require_str(const json::Value& params, std::string_view name) {
  if (const std::string* s = params.find_string(name)) return std::string_view(*s);
  // An absent member gets this same message as one that is not a string.
  return Unexpected(Failure{-32602, "Missing required parameter: '" + std::string(name) + "'"});
}

Failure method_not_found(std::string_view method) {
  return {-32601, "Method not found: " + std::string(method)};
}

Failure internal_error(std::string message) {
  return {-32603, std::move(message)};
}

}  // namespace zelk
