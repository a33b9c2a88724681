// The exa service.
#include "exa.hpp"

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

// Sends one call and reads its 2xx body as JSON; any other status quotes the body as text.
awaitable<Expected<json::Value, Failure>> fetch_json(const AppState& state,
                                                     https::Request request) {
  auto response = co_await call_provider(state, std::move(request));
  if (!response) co_return Unexpected(std::move(response.error()));
  unsigned status = response->status();
  if (status < 200 || status > 299) {
    std::string text = co_await read_text_or_empty(*response);
    co_return Unexpected(internal_error("API error: " + https::status_text(status) + " - " + text));
  }
  auto answer = co_await read_json(*response);
  co_return answer;
}

// Search items: title and url as strings, plus the score as a double (0.0 when not a number).
json::Value search_results(const json::Value& answer) {
  json::Value result = map_results(answer, "results", {{"title", "title"}, {"url", "url"}});
  json::Array& items = result.as_object().find("results")->as_array();
  const json::Value* elements = answer.find("results");
  // map_results made one item per provider element (none unless `elements` is an array).
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value* score = elements->as_array()[i].find("score");
    items[i].as_object().set("score",
                             json::Value(score && score->is_number() ? score->to_double() : 0.0));
  }
  return result;
}

// The provider's semantic search for `query`.
awaitable<Outcome> exa_search(const AppState& state, std::string_view query,
                              std::int64_t num_results, bool use_autoprompt) {
  if (auto failure = missing_key(state)) co_return Unexpected(std::move(*failure));
  json::Object body;
  body.append_sorted("numResults", num_results);
  body.append_sorted("query", query);
  body.append_sorted("type", "neural");
  body.append_sorted("useAutoprompt", use_autoprompt);
  https::Request request = provider_post(state, "/search", std::move(body));
  auto answer = co_await fetch_json(state, std::move(request));
  if (!answer) co_return Unexpected(std::move(answer.error()));
  co_return search_results(*answer);
}

// The text, title and URL of each page in `urls` (not empty).
awaitable<Outcome> exa_get_content(const AppState& state, json::Array urls) {
  if (auto failure = missing_key(state)) co_return Unexpected(std::move(*failure));
  json::Object body;
  body.append_sorted("ids", std::move(urls));
  body.append_sorted("text", true);
  https::Request request = provider_post(state, "/contents", std::move(body));
  auto answer = co_await fetch_json(state, std::move(request));
  if (!answer) co_return Unexpected(std::move(answer.error()));
  co_return map_results(*answer, "results", {{"text", "text"}, {"title", "title"}, {"url", "url"}});
}

// exa.search: query required; num_results and use_autoprompt fall back to 10 and true.
awaitable<Outcome> search(const AppState& state, const json::Value& params) {
  auto query = require_str(params, "query");
  if (!query) co_return Unexpected(std::move(query.error()));
  Outcome outcome = co_await exa_search(state, *query, read_num_results(params),
                                        read_flag(params, "use_autoprompt", true));
  co_return outcome;
}

// exa.get_content: the string elements of the urls array, at least one.
awaitable<Outcome> get_content(const AppState& state, const json::Value& params) {
  const json::Value* list = params.find("urls");
  if (!list || !list->is_array())
    co_return Unexpected(Failure{-32602, "Missing required parameter: 'urls' (array)"});
  json::Array urls;
  for (const json::Value& url : list->as_array())
    if (url.is_string()) urls.push_back(url);
  if (urls.empty())
    co_return Unexpected(Failure{-32602, "'urls' must be a non-empty array of strings"});
  Outcome outcome = co_await exa_get_content(state, std::move(urls));
  co_return outcome;
}

using Operation = awaitable<Outcome> (*)(const AppState&, const json::Value& params);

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
                                         const json::Value& params) {
  for (const Method& m : methods) {
    if (m.name != method) continue;
    Outcome outcome = co_await m.run(state, params);
    co_return outcome;
  }
  co_return Unexpected(method_not_found(method));
}

}  // namespace zelk::exa
