// The serpapi broker: Google web, image and news search, GETs with the key in the query.
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"
// openrpc_document: serpapi.openrpc.json, embedded at build time.
#include "brokers/providers/serpapi.openrpc.json.hpp"

namespace zelk::serpapi {

namespace {

using broker::Broker;
using broker::Method;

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
    .info = {.name = service_name("serpapi"),
             .title = "Zelk Broker SerpAPI",
             .manifest_description = "Google search via SerpAPI",
             .document = openrpc_document},
    .key_variable = "SERPAPI_API_KEYS",
    .url_variable = "SERPAPI_API_URL",
    .default_origin = "https://serpapi.com",
    .errors = {.reason_phrase = true, .quote_body = false},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::serpapi
