// The serpapi service.
#include "serpapi.hpp"

#include <string_view>

namespace zelk::serpapi {

namespace {

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker SerpAPI",
    "version": "0.1.0",
    "description": "Google search via SerpAPI — web, image, and news search"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_serpapi.sock"}
  ],
  "methods": [
    {
      "name": "serpapi.search",
      "description": "Search Google web results using SerpAPI",
      "params": [
        {"name": "query", "required": true, "schema": {"type": "string", "description": "Search query"}},
        {"name": "num_results", "required": false, "schema": {"type": "integer", "description": "Number of results (default 10)"}}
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
                  "snippet": {"type": "string"}
                }
              }
            }
          }
        }
      }
    },
    {
      "name": "serpapi.search_images",
      "description": "Search Google Images using SerpAPI",
      "params": [
        {"name": "query", "required": true, "schema": {"type": "string", "description": "Image search query"}},
        {"name": "num_results", "required": false, "schema": {"type": "integer", "description": "Number of results (default 10)"}}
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
                  "image_url": {"type": "string"},
                  "source": {"type": "string"}
                }
              }
            }
          }
        }
      }
    },
    {
      "name": "serpapi.search_news",
      "description": "Search Google News using SerpAPI",
      "params": [
        {"name": "query", "required": true, "schema": {"type": "string", "description": "News search query"}},
        {"name": "num_results", "required": false, "schema": {"type": "integer", "description": "Number of results (default 10)"}}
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
                  "source": {"type": "string"},
                  "date": {"type": "string"}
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
    .name = "zelk_broker_serpapi",
    .title = "Zelk Broker SerpAPI",
    .manifest_description = "Google search via SerpAPI",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "SERPAPI_API_KEYS",
    .url_variable = "SERPAPI_API_URL",
    .default_origin = "https://serpapi.com",
    .timeout = std::chrono::milliseconds(0),
};

boost::asio::awaitable<Outcome> dispatch(const AppState&, std::string_view method,
                                         const json::Value&) {
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::serpapi
