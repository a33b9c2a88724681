// The scraperapi service.
#include "scraperapi.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::scraperapi {

namespace {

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

}  // namespace

const ServiceInfo info{
    .name = "zelk_broker_scraperapi",
    .title = "Zelk Broker ScraperAPI",
    .manifest_description = "Web scraping via ScraperAPI",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "SCRAPERAPI_API_KEYS",
    .url_variable = "SCRAPERAPI_API_URL",
    .default_origin = "https://api.scraperapi.com",
    .timeout = std::chrono::seconds(60),
};

namespace {

// scraperapi.scrape: the page behind `url`, fetched by the provider, as capped text.
boost::asio::awaitable<Outcome> scrape(const AppState& state, const json::Value& params,
                                       CallRecord& record) {
  auto url = require_str(params, "url");
  if (!url) co_return Unexpected(std::move(url.error()));
  const bool render_js = read_flag(params, "render_js", false);
  const std::string* country = params.find_string("country");
  if (auto failure = missing_key(state)) co_return Unexpected(std::move(*failure));

  https::Request request;
  request.url =
      state.origin + "/?" +
      https::form_urlencode({{"api_key", state.api_key},
                             {"url", *url},
                             {"render", render_js ? "true" : "false"},
                             {"country_code", country ? std::string_view(*country) : "us"}});
  // The error body is never used, so the exchange ends at a non-2xx head.
  request.error_body = false;
  auto response = co_await call_provider(state, std::move(request), record);
  if (!response) co_return Unexpected(std::move(response.error()));
  const unsigned status = response->status;
  if (status < 200 || status > 299)
    co_return Unexpected(internal_error("API error: " + std::to_string(status)));

  auto& body = response->body;
  if (!body) co_return Unexpected(internal_error("Failed to read response: " + body.error()));
  json::Object result;
  result.append_sorted("content", truncate_content(json::lossy_utf8(*body)));
  result.append_sorted("status_code", std::int64_t{status});
  co_return json::Value(std::move(result));
}

}  // namespace

boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  if (method == "scraperapi.scrape") co_return co_await scrape(state, params, record);
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::scraperapi
