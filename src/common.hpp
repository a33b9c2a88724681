// What every service shares: the failure pair and outcome, the texts that describe a service,
// parameter readers, result mappings and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "json.hpp"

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

// `num_results`: a JSON integer that fits in 64 signed bits, used as given; otherwise 10.
std::int64_t read_num_results(const json::Value& params);
// A boolean member, or `fallback` when missing or of another type.
bool read_flag(const json::Value& params, std::string_view name, bool fallback);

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

// Compact bodies of /health and /.well-known/zelkservice.json.
std::string health_body(const ServiceInfo& info);
std::string discovery_body(const ServiceInfo& info);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace zelk
