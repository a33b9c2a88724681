// The serpapi service.
#include "serpapi.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "google_search.hpp"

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

// Image results: {image_url, source, title}.
const std::initializer_list<FieldMap> images_fields = {
    {"image_url", "original"}, {"source", "source"}, {"title", "title"}};

// News results: {date, source, title, url}. The provider gives each result's `source` as an
// object ({"name": ..., "icon": ...}); its name is the source.
const std::initializer_list<FieldMap> news_fields = {
    {"date", "date"}, {"source", "source", true}, {"title", "title"}, {"url", "link"}};

// The three searches: engine sent, answer member read, item mapping.
const google_search::SearchKind kinds[] = {
    {"serpapi.search", "google", "organic_results", google_search::web_fields},
    {"serpapi.search_images", "google_images", "images_results", images_fields},
    {"serpapi.search_news", "google_news", "news_results", news_fields},
};

// GET /search with the query pairs in the provider's order; the key travels in the query.
https::Request search_request(const AppState& state, std::string_view query,
                              std::int64_t num_results, const google_search::SearchKind& kind) {
  std::string num = std::to_string(num_results);
  return https::Request{
      .method = https::Request::Method::Get,
      .url = state.origin + "/search?" +
             https::form_urlencode(
                 {{"q", query}, {"api_key", state.api_key}, {"engine", kind.target}, {"num", num}}),
  };
}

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

boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  return google_search::dispatch(kinds, search_request, state, method, params, record);
}

}  // namespace zelk::serpapi
