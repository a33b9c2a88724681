// The exa broker: semantic search and page contents, JSON POSTs with the key in a header.
#include <algorithm>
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

// A search item from a result: the score as a double (0.0 when not a number), title and url as
// strings ("" otherwise), moved out of the result.
json::Value search_item(json::Value& result) {
  auto score_of = [](const json::Value* v) { return v && v->is_number() ? v->to_double() : 0.0; };
  auto text_of = [](json::Value* v) {
    return v && v->is_string() ? std::move(v->as_string()) : std::string();
  };
  json::Object* fields = result.is_object() ? &result.as_object() : nullptr;
  constexpr std::string_view item_keys[] = {"score", "title", "url"};
  if (fields && std::ranges::equal(fields->members(), item_keys, {}, &json::Member::key)) {
    // Exactly the item's members, as the kept read leaves a well-formed result: their values
    // become the item's where they are, without a new object.
    bool first = true;
    fields->for_each_value([&](json::Value& v) {
      v = first ? json::Value(score_of(&v)) : json::Value(text_of(&v));
      first = false;
    });
    return std::move(result);
  }
  json::Object item;
  item.reserve(3);
  item.append_sorted("score", score_of(fields ? fields->find("score") : nullptr));
  item.append_sorted("title", text_of(fields ? fields->find("title") : nullptr));
  item.append_sorted("url", text_of(fields ? fields->find("url") : nullptr));
  return item;
}

// Search items from the answer's results, in their place in its array.
Outcome search_results(const Method&, json::Value answer, unsigned) {
  json::Value* list = answer.is_object() ? answer.as_object().find("results") : nullptr;
  json::Array items;
  if (list && list->is_array()) items = std::move(list->as_array());
  for (json::Value& element : items) element = search_item(element);
  json::Object result;
  result.append_sorted("results", std::move(items));
  return json::Value(std::move(result));
}

// What search_results reads of the answer: each result's score, title and url.
constexpr json::KeptMember kept_result_members[] = {{"score"}, {"title"}, {"url"}};
constexpr json::Keep kept_result{.members = kept_result_members};
constexpr json::Keep kept_results{.kind = json::Value::Kind::Array, .elements = &kept_result};
constexpr json::KeptMember kept_answer_members[] = {{"results", &kept_results}};
constexpr json::Keep kept_answer{.members = kept_answer_members};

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
    {.name = "exa.search",
     .target = "/search",
     .build = search,
     .settle = search_results,
     .keep = &kept_answer},
    {"exa.get_content", "/contents", get_content, broker::map_list, "results", content_fields},
};

}  // namespace

const broker::Provider provider{
    .info = {.name = "zelk_broker_exa",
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
