// The serper service.
#include "serper.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "google_search.hpp"

namespace zelk::serper {

namespace {

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker Serper",
    "version": "0.1.0",
    "description": "Google search via serper.dev — web, image, and news search"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_serper.sock"}
  ],
  "methods": [
    {
      "name": "serper.search",
      "description": "Search Google web results using serper.dev",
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
      "name": "serper.search_images",
      "description": "Search Google Images using serper.dev",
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
      "name": "serper.search_news",
      "description": "Search Google News using serper.dev",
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
    {"image_url", "imageUrl"}, {"source", "source"}, {"title", "title"}};

// News results: {date, source, title, url}.
const std::initializer_list<FieldMap> news_fields = {
    {"date", "date"}, {"source", "source"}, {"title", "title"}, {"url", "link"}};

// The three searches: path called, answer member read, item mapping.
const google_search::SearchKind kinds[] = {
    {"serper.search", "/search", "organic", google_search::web_fields},
    {"serper.search_images", "/images", "images", images_fields},
    {"serper.search_news", "/news", "news", news_fields},
};

// POST of {"num":N,"q":"..."} to the kind's path, the key in a header.
https::Request search_request(const AppState& state, std::string_view query,
                              std::int64_t num_results, const google_search::SearchKind& kind) {
  json::Object body;
  body.append_sorted("num", num_results);
  body.append_sorted("q", query);
  return https::Request{
      .method = https::Request::Method::Post,
      .url = state.origin + std::string(kind.target),
      .headers = {{"X-API-KEY", state.api_key}, {"Content-Type", "application/json"}},
      .body = json::write(body),
  };
}

}  // namespace

const ServiceInfo info{
    .name = "zelk_broker_serper",
    .title = "Zelk Broker Serper",
    .manifest_description = "Google search via serper.dev",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "SERPER_API_KEYS",
    .url_variable = "SERPER_API_URL",
    .default_origin = "https://google.serper.dev",
    .timeout = std::chrono::milliseconds(0),
};

boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  return google_search::dispatch(kinds, search_request, state, method, params, record);
}

}  // namespace zelk::serper
