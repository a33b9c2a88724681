// What a JSON-RPC method yields: a result or a failure pair, and the fixed texts that describe
// a service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json.hpp"

namespace zelk {

inline constexpr std::string_view service_version = "0.1.0";

// A failed operation: a JSON-RPC error code and its message.
struct Failure {
  std::int64_t code;
  std::string message;
};

// What an operation yields: a JSON result or a failure.
using Outcome = Expected<json::Value, Failure>;

// The fixed texts that describe one service.
struct ServiceInfo {
  std::string_view name;                  // "zelk_broker_exa", also its socket directory
  std::string_view title;                 // "Zelk Broker Exa"
  std::string_view manifest_description;  // the discovery manifest's short description
  std::string_view document;              // the stored OpenRPC document, served byte for byte
};

// The string member `name` of a params object, viewed in place; -32602 otherwise.
Expected<std::string_view, Failure> require_str(const json::Value& params, std::string_view name);

// -32601 for a method name the service does not serve.
Failure method_not_found(std::string_view method);

// -32603 with the given message.
Failure internal_error(std::string message);

}  // namespace zelk
