// The scrapfly service.
#include "scrapfly.hpp"

#include <string_view>

namespace zelk::scrapfly {

namespace {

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

}  // namespace

const ServiceInfo info{
    .name = "zelk_broker_scrapfly",
    .title = "Zelk Broker Scrapfly",
    .manifest_description = "Web scraping via scrapfly.io with anti-bot bypass",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "SCRAPFLY_API_KEYS",
    .url_variable = "SCRAPFLY_API_URL",
    .default_origin = "https://api.scrapfly.io",
    .timeout = std::chrono::seconds(120),
};

boost::asio::awaitable<Outcome> dispatch(const AppState&, std::string_view method,
                                         const json::Value&) {
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::scrapfly
