// The exa service.
#include "exa.hpp"

#include <string_view>

namespace zelk::exa {

namespace {

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker Exa",
    "version": "0.1.0",
    "description": "AI-powered semantic search and content retrieval via exa.ai"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_exa.sock"}
  ],
  "methods": [
    {
      "name": "exa.search",
      "description": "AI-powered semantic search using exa.ai",
      "params": [
        {"name": "query", "required": true, "schema": {"type": "string", "description": "Search query (natural language)"}},
        {"name": "num_results", "required": false, "schema": {"type": "integer", "description": "Number of results (default 10)"}},
        {"name": "use_autoprompt", "required": false, "schema": {"type": "boolean", "description": "Use autoprompt to enhance query (default true)"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "results": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "title": {"type": "string"},
                  "url": {"type": "string"},
                  "score": {"type": "number"}
                }
              }
            }
          }
        }
      }
    },
    {
      "name": "exa.get_content",
      "description": "Get text content for a list of URLs via exa.ai",
      "params": [
        {"name": "urls", "required": true, "schema": {"type": "array", "items": {"type": "string"}, "description": "List of URLs to fetch content for"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "results": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "url": {"type": "string"},
                  "title": {"type": "string"},
                  "text": {"type": "string"}
                }
              }
            }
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

const ServiceInfo info{
    .name = "zelk_broker_exa",
    .title = "Zelk Broker Exa",
    .manifest_description = "AI-powered semantic search via exa.ai",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "EXA_API_KEYS",
    .url_variable = "EXA_API_URL",
    .default_origin = "https://api.exa.ai",
    .timeout = std::chrono::milliseconds(0),
};

boost::asio::awaitable<Outcome> dispatch(const AppState&, std::string_view method,
                                         const json::Value&) {
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::exa
