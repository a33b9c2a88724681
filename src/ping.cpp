// The ping service.
#include "ping.hpp"

#include <string_view>

namespace zelk::ping {

namespace {

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker Ping",
    "version": "0.1.0",
    "description": "Ping/pong health-check service for testing and monitoring"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_ping.sock"}
  ],
  "methods": [
    {
      "name": "ping.ping",
      "description": "Send a ping and receive a pong response with timestamp",
      "params": [
        {"name": "message", "required": false, "schema": {"type": "string", "description": "Optional message to echo back"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "pong": {"type": "boolean"},
            "timestamp": {"type": "string", "description": "ISO 8601 UTC timestamp"},
            "message": {"type": "string", "description": "Echoed message if provided"}
          }
        }
      }
    },
    {
      "name": "rpc.discover",
      "description": "Returns the OpenRPC specification for this service",
      "params": [],
      "result": {"name": "spec", "schema": {"type": "object"}}
    }
  ]
}
)json";

}  // namespace

// The extern declaration in the included header gives this constant external linkage; a
// namespace-scope const would otherwise be local to its source file. Its members are views of
// string literals, which live as long as the program, so nothing is owned or copied. The title and
// description repeat the text inside the document and are not derived from it: a change to one has
// to be made in both. The document's size includes the line feed after its closing brace.
const ServiceInfo info{
    .name = "zelk_broker_ping",
    .title = "Zelk Broker Ping",
    .manifest_description = "Ping/pong health-check service for testing and monitoring",
    .document = document,
};

}  // namespace zelk::ping
