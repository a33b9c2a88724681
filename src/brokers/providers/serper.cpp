// The serper broker: Google web, image and news search, JSON POSTs with the key in a header.
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"

namespace zelk::serper {

namespace {

using broker::Broker;
using broker::Method;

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

// A POST of {"num":N,"q":"..."} to the method's path.
Expected<https::Request, Failure> search(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto search = broker::read_search(params);
  if (!search) return Unexpected(std::move(search).error());
  json::Object body;
  body.append_sorted("num", search->num_results);
  body.append_sorted("q", search->query);
  return https::Request{
      .method = https::Request::Method::Post,
      .url = broker.origin + std::string(method.target),
      .headers = {{"X-API-KEY", broker.key}, {"Content-Type", "application/json"}},
      .body = json::write(body),
  };
}

constexpr FieldMap web_fields[] = {{"snippet", "snippet"}, {"title", "title"}, {"url", "link"}};
constexpr FieldMap images_fields[] = {
    {"image_url", "imageUrl"}, {"source", "source"}, {"title", "title"}};
constexpr FieldMap news_fields[] = {
    {"date", "date"}, {"source", "source"}, {"title", "title"}, {"url", "link"}};

constexpr Method methods[] = {
    {"serper.search", "/search", search, broker::map_list, "organic", web_fields},
    {"serper.search_images", "/images", search, broker::map_list, "images", images_fields},
    {"serper.search_news", "/news", search, broker::map_list, "news", news_fields},
};

}  // namespace

const broker::Provider provider{
    .info = {.name = "zelk_broker_serper",
             .title = "Zelk Broker Serper",
             .manifest_description = "Google search via serper.dev",
             .document = document},
    .key_variable = "SERPER_API_KEYS",
    .url_variable = "SERPER_API_URL",
    .default_origin = "https://google.serper.dev",
    .errors = {.reason_phrase = true, .quote_body = false},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::serper
