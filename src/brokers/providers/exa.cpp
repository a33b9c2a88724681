// The exa broker: semantic search and page contents, JSON POSTs with the key in a header.
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"
// openrpc_document: exa.openrpc.json, embedded at build time.
#include "brokers/providers/exa.openrpc.json.hpp"

namespace zelk::exa {

namespace {

using broker::Broker;
using broker::Method;

// A JSON POST of `body` to the method's path, carrying the key; exactly one content type is sent.
https::Request post(const Broker& broker, const Method& method, const json::Object& body) {
  return https::Request{
      .method = https::Request::Method::Post,
      .url = broker.origin + std::string(method.target),
      .headers = {{"x-api-key", broker.key}, {"Content-Type", "application/json"}},
      .body = json::write(body),
  };
}

// exa.search: query required; num_results and use_autoprompt fall back to 10 and true.
Expected<https::Request, Failure> search(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto query = require_str(params, "query");
  if (!query) return Unexpected(std::move(query).error());
  json::Object body;
  body.append_sorted("numResults", read_num_results(params));
  body.append_sorted("query", *query);
  body.append_sorted("type", "neural");
  body.append_sorted("useAutoprompt", read_flag(params, "use_autoprompt", true));
  return post(broker, method, body);
}

// A search item's fields: the score as a double (0.0 when not a number), title and url.
constexpr FieldMap search_fields[] = {
    {.key = "score", .member = "score", .number = true}, {"title", "title"}, {"url", "url"}};

// exa.get_content: the string elements of the urls array, at least one.
Expected<https::Request, Failure> get_content(const Broker& broker, const Method& method,
                                              const json::Value& params) {
  const json::Value* list = params.find("urls");
  if (!list || !list->is_array())
    return Unexpected(Failure{-32602, "Missing required parameter: 'urls' (array)"});
  json::Array urls;
  for (const json::Value& url : list->as_array())
    if (url.is_string()) urls.push_back(url);
  if (urls.empty())
    return Unexpected(Failure{-32602, "'urls' must be a non-empty array of strings"});
  json::Object body;
  body.append_sorted("ids", std::move(urls));
  body.append_sorted("text", true);
  return post(broker, method, body);
}

// The text, title and URL of each page.
constexpr FieldMap content_fields[] = {{"text", "text"}, {"title", "title"}, {"url", "url"}};

constexpr Method methods[] = {
    {"exa.search", "/search", search, broker::map_list, "results", search_fields},
    {"exa.get_content", "/contents", get_content, broker::map_list, "results", content_fields},
};

}  // namespace

const broker::Provider provider{
    .info = {.name = service_name("exa"),
             .title = "Zelk Broker Exa",
             .manifest_description = "AI-powered semantic search via exa.ai",
             .document = openrpc_document},
    .key_variable = "EXA_API_KEYS",
    .url_variable = "EXA_API_URL",
    .default_origin = "https://api.exa.ai",
    .errors = {.reason_phrase = true, .quote_body = true},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::exa
