// The scraperapi service.
#include "scraperapi.hpp"

#include <string_view>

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

boost::asio::awaitable<Outcome> dispatch(const AppState&, std::string_view method,
                                         const json::Value&) {
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::scraperapi
