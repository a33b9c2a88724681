// The scrapfly broker: a page fetched by the provider, inside its JSON answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"

namespace zelk::scrapfly {

namespace {

using broker::Broker;
using broker::Method;

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker Scrapfly",
    "version": "0.1.0",
    "description": "Advanced web scraping via scrapfly.io with anti-bot bypass and JS rendering"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_scrapfly.sock"}
  ],
  "methods": [
    {
      "name": "scrapfly.scrape",
      "description": "Scrape a webpage using Scrapfly with anti-bot bypass capabilities",
      "params": [
        {"name": "url", "required": true, "schema": {"type": "string", "description": "URL to scrape"}},
        {"name": "render_js", "required": false, "schema": {"type": "boolean", "description": "Render JavaScript using headless browser (default false)"}},
        {"name": "country", "required": false, "schema": {"type": "string", "description": "Country code for geo-targeting (e.g., 'US', 'UK', 'DE')"}},
        {"name": "proxy_pool", "required": false, "schema": {"type": "string", "description": "Proxy pool to use (e.g., 'datacenter', 'residential')"}}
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

// GET with the key and the page's URL, then each option only when given.
Expected<https::Request, Failure> scrape(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto url = require_str(params, "url");
  if (!url) return Unexpected(std::move(url).error());
  https::FormPairs query{{"key", broker.key}, {"url", *url}};
  if (read_flag(params, "render_js", false)) query.emplace_back("render_js", "true");
  if (const std::string* country = params.find_string("country"))
    query.emplace_back("country", *country);
  if (const std::string* proxy_pool = params.find_string("proxy_pool"))
    query.emplace_back("proxy_pool", *proxy_pool);
  return https::Request{.url = broker.origin + std::string(method.target) + "?" +
                               https::form_urlencode(query)};
}

// The page text at answer.result.content (moved out; "" when it is not there as a string),
// capped, and the provider's status.
Outcome page(const Method&, json::Value answer, unsigned status) {
  std::string text;
  json::Value* result = answer.is_object() ? answer.as_object().find("result") : nullptr;
  json::Value* content =
      result && result->is_object() ? result->as_object().find("content") : nullptr;
  if (content && content->is_string()) text = std::move(content->as_string());
  json::Object out;
  out.append_sorted("content", truncate_content(std::move(text)));
  out.append_sorted("status_code", std::int64_t{status});
  return json::Value(std::move(out));
}

constexpr Method methods[] = {{"scrapfly.scrape", "/scrape", scrape, page}};

}  // namespace

const broker::Provider provider{
    .info = {.name = "zelk_broker_scrapfly",
             .title = "Zelk Broker Scrapfly",
             .manifest_description = "Web scraping via scrapfly.io with anti-bot bypass",
             .document = document},
    .key_variable = "SCRAPFLY_API_KEYS",
    .url_variable = "SCRAPFLY_API_URL",
    .default_origin = "https://api.scrapfly.io",
    .timeout = std::chrono::seconds(120),
    .errors = {.reason_phrase = false, .quote_body = true},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::scrapfly
