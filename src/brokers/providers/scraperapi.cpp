// The scraperapi broker: a page fetched by the provider, its body the page itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"

namespace zelk::scraperapi {

namespace {

using broker::Broker;
using broker::Method;

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker ScraperAPI",
    "version": "0.1.0",
    "description": "Web scraping via ScraperAPI with JavaScript rendering and geo-targeting"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_scraperapi.sock"}
  ],
  "methods": [
    {
      "name": "scraperapi.scrape",
      "description": "Scrape a webpage and return its HTML content via ScraperAPI",
      "params": [
        {"name": "url", "required": true, "schema": {"type": "string", "description": "URL to scrape"}},
        {"name": "render_js", "required": false, "schema": {"type": "boolean", "description": "Render JavaScript (slower but more complete, default false)"}},
        {"name": "country", "required": false, "schema": {"type": "string", "description": "Country code for geo-targeting (e.g., 'us', 'uk', 'de')"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "content": {"type": "string", "description": "HTML content of the scraped page"},
            "status_code": {"type": "integer", "description": "HTTP status code"}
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

// GET with the key, the page's URL, rendering and the country code (default "us") in the query.
Expected<https::Request, Failure> scrape(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto url = require_str(params, "url");
  if (!url) return Unexpected(std::move(url).error());
  const bool render_js = read_flag(params, "render_js", false);
  const std::string* country = params.find_string("country");
  return https::Request{
      .url = broker.origin + std::string(method.target) + "?" +
             https::form_urlencode({{"api_key", broker.key},
                                    {"url", *url},
                                    {"render", render_js ? "true" : "false"},
                                    {"country_code", country ? std::string_view(*country) : "us"}}),
  };
}

// The page's text, capped, and the provider's status.
Outcome page(const Method&, json::Value text, unsigned status) {
  json::Object result;
  result.append_sorted("content", truncate_content(std::move(text.as_string())));
  result.append_sorted("status_code", std::int64_t{status});
  return json::Value(std::move(result));
}

constexpr Method methods[] = {{"scraperapi.scrape", "/", scrape, page}};

}  // namespace

const broker::Provider provider{
    .info = {.name = "zelk_broker_scraperapi",
             .title = "Zelk Broker ScraperAPI",
             .manifest_description = "Web scraping via ScraperAPI",
             .document = document},
    .key_variable = "SCRAPERAPI_API_KEYS",
    .url_variable = "SCRAPERAPI_API_URL",
    .default_origin = "https://api.scraperapi.com",
    .timeout = std::chrono::seconds(60),
    .errors = {.reason_phrase = false, .quote_body = false},
    .body = broker::Body::Text,
    .methods = methods,
};

}  // namespace zelk::scraperapi
