// The serpapi broker: Google web, image and news search, GETs with the key in the query.
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"

namespace zelk::serpapi {

namespace {

using broker::Broker;
using broker::Method;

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

// GET /search with the query pairs in the provider's order; the method's target is the engine.
Expected<https::Request, Failure> search(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto search = broker::read_search(params);
  if (!search) return Unexpected(std::move(search).error());
  std::string num = std::to_string(search->num_results);
  return https::Request{
      .url = broker.origin + "/search?" +
             https::form_urlencode({{"q", search->query},
                                    {"api_key", broker.key},
                                    {"engine", method.target},
                                    {"num", num}}),
  };
}

constexpr FieldMap web_fields[] = {{"snippet", "snippet"}, {"title", "title"}, {"url", "link"}};
constexpr FieldMap images_fields[] = {
    {"image_url", "original"}, {"source", "source"}, {"title", "title"}};
// The provider gives each news result's `source` as an object ({"name": ..., "icon": ...}); its
// name is the source.
constexpr FieldMap news_fields[] = {
    {"date", "date"}, {"source", "source", true}, {"title", "title"}, {"url", "link"}};

constexpr Method methods[] = {
    {"serpapi.search", "google", search, broker::map_list, "organic_results", web_fields},
    {"serpapi.search_images", "google_images", search, broker::map_list, "images_results",
     images_fields},
    {"serpapi.search_news", "google_news", search, broker::map_list, "news_results", news_fields},
};

}  // namespace

const broker::Provider provider{
    .info = {.name = "zelk_broker_serpapi",
             .title = "Zelk Broker SerpAPI",
             .manifest_description = "Google search via SerpAPI",
             .document = document},
    .key_variable = "SERPAPI_API_KEYS",
    .url_variable = "SERPAPI_API_URL",
    .default_origin = "https://serpapi.com",
    .errors = {.reason_phrase = true, .quote_body = false},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::serpapi
