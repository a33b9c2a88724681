// The scrapfly broker: a page fetched by the provider, inside its JSON answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"
// openrpc_document: scrapfly.openrpc.json, embedded at build time.
#include "brokers/providers/scrapfly.openrpc.json.hpp"

namespace zelk::scrapfly {

namespace {

using broker::Broker;
using broker::Method;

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

// What page reads of the answer: result.content.
constexpr json::KeptMember kept_result_members[] = {{"content"}};
constexpr json::Keep kept_result{.members = kept_result_members};
constexpr json::KeptMember kept_answer_members[] = {{"result", &kept_result}};
constexpr json::Keep kept_answer{.members = kept_answer_members};

constexpr Method methods[] = {{.name = "scrapfly.scrape",
                               .target = "/scrape",
                               .build = scrape,
                               .settle = page,
                               .keep = &kept_answer}};

}  // namespace

const broker::Provider provider{
    .info = {.name = service_name("scrapfly"),
             .title = "Zelk Broker Scrapfly",
             .manifest_description = "Web scraping via scrapfly.io with anti-bot bypass",
             .document = openrpc_document},
    .key_variable = "SCRAPFLY_API_KEYS",
    .url_variable = "SCRAPFLY_API_URL",
    .default_origin = "https://api.scrapfly.io",
    .timeout = std::chrono::seconds(120),
    .errors = {.reason_phrase = false, .quote_body = true},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::scrapfly
