// The scraperapi broker: a page fetched by the provider, its body the page itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"
// openrpc_document: scraperapi.openrpc.json, embedded at build time.
#include "brokers/providers/scraperapi.openrpc.json.hpp"

namespace zelk::scraperapi {

namespace {

using broker::Broker;
using broker::Method;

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
    .info = {.name = service_name("scraperapi"),
             .title = "Zelk Broker ScraperAPI",
             .manifest_description = "Web scraping via ScraperAPI",
             .document = openrpc_document},
    .key_variable = "SCRAPERAPI_API_KEYS",
    .url_variable = "SCRAPERAPI_API_URL",
    .default_origin = "https://api.scraperapi.com",
    .timeout = std::chrono::seconds(60),
    .errors = {.reason_phrase = false, .quote_body = false},
    .body = broker::Body::Text,
    .methods = methods,
};

}  // namespace zelk::scraperapi
