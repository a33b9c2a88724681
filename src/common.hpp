// What every service shares: the answer envelope, the failure pair, parameter readers, the
// self-description of a service and its four routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "json.hpp"
#include "rpc_request.hpp"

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

json::Value rpc_ok(std::optional<json::Value> id, json::Value result);
json::Value rpc_err(std::optional<json::Value> id, std::int64_t code, std::string_view message);

// The string member `name` of a params object, viewed in place; -32602 otherwise.
Expected<std::string_view, Failure> require_str(const json::Value& params, std::string_view name);

}  // namespace zelk
