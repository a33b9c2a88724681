// The exa service.
#include "exa.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::exa {

namespace {

// The OpenRPC document, served byte for byte.
constexpr std::string_view document = R"json({
  "openrpc": "1.2.6",
  "info": {
    "title": "Zelk Broker Exa",
    "version": "0.1.0",
    "description": "AI-powered semantic search and content retrieval via exa.ai"
  },
  "servers": [
    {"url": "unix://~/zelk/var/sockets/zelk_broker_exa.sock"}
  ],
  "methods": [
    {
      "name": "exa.search",
      "description": "AI-powered semantic search using exa.ai",
      "params": [
        {"name": "query", "required": true, "schema": {"type": "string", "description": "Search query (natural language)"}},
        {"name": "num_results", "required": false, "schema": {"type": "integer", "description": "Number of results (default 10)"}},
        {"name": "use_autoprompt", "required": false, "schema": {"type": "boolean", "description": "Use autoprompt to enhance query (default true)"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "results": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "title": {"type": "string"},
                  "url": {"type": "string"},
                  "score": {"type": "number"}
                }
              }
            }
          }
        }
      }
    },
    {
      "name": "exa.get_content",
      "description": "Get text content for a list of URLs via exa.ai",
      "params": [
        {"name": "urls", "required": true, "schema": {"type": "array", "items": {"type": "string"}, "description": "List of URLs to fetch content for"}}
      ],
      "result": {
        "name": "result",
        "schema": {
          "type": "object",
          "properties": {
            "results": {
              "type": "array",
              "items": {
                "type": "object",
                "properties": {
                  "url": {"type": "string"},
                  "title": {"type": "string"},
                  "text": {"type": "string"}
                }
              }
            }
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
    .name = "zelk_broker_exa",
    .title = "Zelk Broker Exa",
    .manifest_description = "AI-powered semantic search via exa.ai",
    .document = document,
};

const BrokerConfig config{
    .key_variable = "EXA_API_KEYS",
    .url_variable = "EXA_API_URL",
    .default_origin = "https://api.exa.ai",
    .timeout = std::chrono::milliseconds(0),
};

namespace {

using boost::asio::awaitable;

// A JSON POST to the provider carrying the key; exactly one content type is sent.
https::Request provider_post(const AppState& state, std::string_view path, json::Object body) {
  return https::Request{
      .method = https::Request::Method::Post,
      .url = state.origin + std::string(path),
      .headers = {{"x-api-key", state.api_key}, {"Content-Type", "application/json"}},
      .body = json::write(json::Value(std::move(body))),
  };
}

// What a 2xx answer's JSON becomes.
using Mapper = Outcome (*)(json::Value answer);

// The whole answer: a 2xx body parsed as JSON and mapped, any other status quoted as text.
Outcome settle(https::FetchResult fetched, Mapper map) {
  if (!fetched) return Unexpected(internal_error("Request failed: " + fetched.error()));
  auto& body = fetched->body;
  unsigned status = fetched->status;
  if (status < 200 || status > 299) {
    std::string text = body ? json::lossy_utf8(*body) : std::string();
    return Unexpected(internal_error("API error: " + https::status_text(status) + " - " + text));
  }
  if (!body) return Unexpected(internal_error("Failed to parse response: " + body.error()));
  auto answer = json::parse(*body);
  if (!answer)
    return Unexpected(internal_error("Failed to parse response: error decoding response body"));
  return map(std::move(*answer));
}

// A call's exchange with the provider: the request, the whole answer, then settle() on the
// caller's executor. A plain asynchronous operation rather than a coroutine, so that a waiting
// call holds no frames of its own; cancelling it (a hang-up) drops the transfer.
awaitable<Outcome> exchange(const AppState& state, https::Request request, Mapper map,
                            CallRecord& record) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      [](auto handler, const AppState* state, https::Request request, Mapper map,
         CallRecord* record) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        state->client->fetch(
            std::move(request),
            boost::asio::bind_cancellation_slot(
                slot, boost::asio::bind_executor(ex, [h = std::move(handler), map,
                                                      record](https::FetchResult fetched) mutable {
                  if (fetched) record->provider_status = fetched->status;
                  std::move(h)(settle(std::move(fetched), map));
                })));
      },
      boost::asio::use_awaitable, &state, std::move(request), map, &record);
}

awaitable<Outcome> failed(Failure failure) {
  co_return Unexpected(std::move(failure));
}

// Search items: title and url as strings ("" otherwise), plus the score as a double (0.0 when
// not a number); the strings are moved out of the answer.
Outcome search_results(json::Value answer) {
  json::Array items;
  json::Value* list = answer.is_object() ? answer.as_object().find("results") : nullptr;
  if (list && list->is_array()) {
    items.reserve(list->as_array().size());
    for (json::Value& element : list->as_array()) {
      json::Object* fields = element.is_object() ? &element.as_object() : nullptr;
      auto take = [fields](std::string_view member) {
        json::Value* v = fields ? fields->find(member) : nullptr;
        return v && v->is_string() ? std::move(v->as_string()) : std::string();
      };
      const json::Value* score = fields ? fields->find("score") : nullptr;
      json::Object item;
      item.reserve(3);
      item.append_sorted("score", score && score->is_number() ? score->to_double() : 0.0);
      item.append_sorted("title", take("title"));
      item.append_sorted("url", take("url"));
      items.emplace_back(std::move(item));
    }
  }
  json::Object result;
  result.append_sorted("results", std::move(items));
  return json::Value(std::move(result));
}

Outcome content_results(json::Value answer) {
  return map_results(std::move(answer), "results",
                     {{"text", "text"}, {"title", "title"}, {"url", "url"}});
}

// exa.search: query required; num_results and use_autoprompt fall back to 10 and true.
awaitable<Outcome> search(const AppState& state, const json::Value& params, CallRecord& record) {
  auto query = require_str(params, "query");
  if (!query) return failed(std::move(query.error()));
  if (auto failure = missing_key(state)) return failed(std::move(*failure));
  json::Object body;
  body.append_sorted("numResults", read_num_results(params));
  body.append_sorted("query", *query);
  body.append_sorted("type", "neural");
  body.append_sorted("useAutoprompt", read_flag(params, "use_autoprompt", true));
  return exchange(state, provider_post(state, "/search", std::move(body)), search_results, record);
}

// exa.get_content: the string elements of the urls array, at least one; the text, title and URL
// of each page.
awaitable<Outcome> get_content(const AppState& state, const json::Value& params,
                               CallRecord& record) {
  const json::Value* list = params.find("urls");
  if (!list || !list->is_array())
    return failed(Failure{-32602, "Missing required parameter: 'urls' (array)"});
  json::Array urls;
  for (const json::Value& url : list->as_array())
    if (url.is_string()) urls.push_back(url);
  if (urls.empty()) return failed(Failure{-32602, "'urls' must be a non-empty array of strings"});
  if (auto failure = missing_key(state)) return failed(std::move(*failure));
  json::Object body;
  body.append_sorted("ids", std::move(urls));
  body.append_sorted("text", true);
  return exchange(state, provider_post(state, "/contents", std::move(body)), content_results,
                  record);
}

// Each method reads its params and builds its request at once; only the exchange with the
// provider is a coroutine.
using Operation = awaitable<Outcome> (*)(const AppState&, const json::Value& params,
                                         CallRecord& record);

struct Method {
  std::string_view name;
  Operation run;
};

constexpr Method methods[] = {
    {"exa.search", search},
    {"exa.get_content", get_content},
};

}  // namespace

boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  for (const Method& m : methods) {
    if (m.name == method) return m.run(state, params, record);
  }
  return failed(method_not_found(method));
}

}  // namespace zelk::exa
