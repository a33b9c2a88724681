// What zelk-mcp offers an MCP host, as data: the brokering services, the tools built from each
// service's own OpenRPC document, the protocol versions it speaks and where the sockets are.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/providers.hpp"

namespace zelk::mcp {

// The services whose methods become tools, in the order tools/list names them. The ping
// service is not among them: it is a liveness check, not a tool.
inline constexpr const auto& broker_services = provider_names;

// The newest protocol version is the answer to a version the bridge does not know.
inline constexpr std::array<std::string_view, 4> protocol_versions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

// One broker method as an MCP tool.
struct Tool {
  std::string name;    // "exa_search"
  std::string method;  // "exa.search"
  // The method's result is not an object: it is handed out as {"result": value}, the shape
  // its outputSchema describes (structured content must be an object).
  bool wrapped = false;
  json::Value definition;  // the entry of tools/list
};

// The tools of `service` ("exa") from its rpc.discover result: one per method named
// "<service>.<operation>", named "<service>_<operation>". `$ref`s to "#/components/schemas/..."
// are resolved from the document. Fails with a description when the document has no method list.
Expected<std::vector<Tool>, std::string> tools_from_document(std::string_view service,
                                                             const json::Value& document);

// The version initialize answers with for the client's `protocolVersion` (nullptr: absent).
std::string_view negotiate_version(const json::Value* requested);

// "exa,serper" as a list of broker services; fails naming the first unknown or repeated name.
Expected<std::vector<std::string>, std::string> parse_service_list(std::string_view list);

}  // namespace zelk::mcp
