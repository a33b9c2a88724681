// The scrapfly service.
#include "scrapfly.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

namespace {

// The page text at answer.result.content, moved out; "" when it is not there as a string.
std::string take_page_text(json::Value& answer) {
  if (!answer.is_object()) return {};
  json::Value* result = answer.as_object().find("result");
  if (!result || !result->is_object()) return {};
  json::Value* content = result->as_object().find("content");
  if (!content || !content->is_string()) return {};
  return std::move(content->as_string());
}

// scrapfly.scrape: the page behind `url`, taken from the provider's JSON answer, as capped text.
boost::asio::awaitable<Outcome> scrape(const AppState& state, const json::Value& params,
                                       CallRecord& record) {
  auto url = require_str(params, "url");
  if (!url) co_return Unexpected(std::move(url.error()));
  const bool render_js = read_flag(params, "render_js", false);
  const std::string* country = params.find_string("country");
  const std::string* proxy_pool = params.find_string("proxy_pool");
  if (auto failure = missing_key(state)) co_return Unexpected(std::move(*failure));

  https::FormPairs query{{"key", state.api_key}, {"url", *url}};
  if (render_js) query.emplace_back("render_js", "true");
  if (country) query.emplace_back("country", *country);
  if (proxy_pool) query.emplace_back("proxy_pool", *proxy_pool);
  https::Request request;
  request.url = state.origin + "/scrape?" + https::form_urlencode(query);
  auto response = co_await call_provider(state, std::move(request), record);
  if (!response) co_return Unexpected(std::move(response.error()));
  const unsigned status = response->status;
  if (status < 200 || status > 299) {
    std::string text = read_text_or_empty(*response);
    co_return Unexpected(internal_error("API error: " + std::to_string(status) + " - " + text));
  }

  auto answer = read_json(*response);
  if (!answer) co_return Unexpected(std::move(answer.error()));
  json::Object result;
  result.append_sorted("content", truncate_content(take_page_text(*answer)));
  result.append_sorted("status_code", std::int64_t{status});
  co_return json::Value(std::move(result));
}

}  // namespace

boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  if (method == "scrapfly.scrape") co_return co_await scrape(state, params, record);
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::scrapfly
