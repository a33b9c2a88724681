#include "common.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>

namespace zelk {

void write_envelope(std::string& out, const std::optional<json::Value>& id,
                    const Outcome& outcome) {
  // Members in key order: error, id, jsonrpc, result.
  if (outcome) {
    out.append("{\"id\":");
    if (id)
      json::write_to(out, *id);
    else
      out.append("null");
    out.append(",\"jsonrpc\":\"2.0\",\"result\":");
    json::write_to(out, *outcome);
    out.push_back('}');
    return;
  }
  char code[24];
  auto end = std::to_chars(code, code + sizeof code, outcome.error().code).ptr;
  out.append("{\"error\":{\"code\":").append(code, end).append(",\"message\":");
  json::write_string(out, outcome.error().message);
  out.append("},\"id\":");
  if (id)
    json::write_to(out, *id);
  else
    out.append("null");
  out.append(",\"jsonrpc\":\"2.0\"}");
}

Expected<std::string_view, Failure> require_str(const json::Value& params, std::string_view name) {
  if (const std::string* s = params.find_string(name)) return std::string_view(*s);
  return Unexpected(Failure{-32602, "Missing required parameter: '" + std::string(name) + "'"});
}

Failure method_not_found(std::string_view method) {
  return {-32601, "Method not found: " + std::string(method)};
}

bool answer_now(const Router& router, const RpcRequest& request, std::string& out,
                std::int64_t& code) {
  if (request.method != "rpc.discover" && !router.local) return false;
  Outcome outcome = request.method == "rpc.discover" ? discover(router.info)
                                                     : router.local(request.method, request.params);
  code = outcome ? 0 : outcome.error().code;
  write_envelope(out, request.id, outcome);
  return true;
}

Outcome discover(const ServiceInfo& info) {
  auto doc = json::parse(info.document);
  if (!doc)
    return Unexpected(Failure{-32603, "Failed to parse OpenRPC spec: " + doc.error().describe()});
  return std::move(*doc);
}

std::string health_body(const ServiceInfo& info) {
  json::Object o;
  o.append_sorted("service", info.name);
  o.append_sorted("status", "ok");
  o.append_sorted("version", service_version);
  return json::write(o);
}

std::string discovery_body(const ServiceInfo& info) {
  json::Object o;
  o.append_sorted("description", info.manifest_description);
  o.append_sorted("name", info.name);
  o.append_sorted("protocol", "openrpc");
  o.append_sorted("title", info.title);
  o.append_sorted("version", service_version);
  return json::write(o);
}

Failure internal_error(std::string message) {
  return {-32603, std::move(message)};
}

Expected<std::shared_ptr<const AppState>, std::string> make_app_state(
    boost::asio::any_io_executor loop, const BrokerConfig& config, std::string api_key,
    std::string origin, std::string extra_ca_pem) {
  auto client =
      https::Client::create(std::move(loop), https::Settings{config.timeout, origin, extra_ca_pem});
  if (!client) return Unexpected("cannot build the HTTPS client: " + client.error());
  return std::make_shared<const AppState>(
      AppState{std::move(api_key), std::move(*client), std::move(origin), &config});
}

Expected<std::shared_ptr<const AppState>, std::string> app_state_from_env(
    boost::asio::any_io_executor loop, const BrokerConfig& config,
    const std::string& extra_ca_pem) {
  auto origin = https::provider_origin(config.url_variable, std::getenv(config.url_variable),
                                       config.default_origin);
  if (!origin) return Unexpected(origin.error());
  return make_app_state(std::move(loop), config, env_text(config.key_variable).value_or(""),
                        std::move(*origin), extra_ca_pem);
}

std::shared_ptr<const Router> broker_router(const ServiceInfo& info,
                                            std::shared_ptr<const AppState> state,
                                            BrokerDispatch dispatch) {
  std::string_view secret = state->api_key;
  return std::make_shared<const Router>(
      Router{info,
             [state = std::move(state), dispatch](std::string_view method,
                                                  const json::Value& params, CallRecord& record) {
               return dispatch(*state, method, params, record);
             },
             nullptr, secret});
}

void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  static constexpr std::string_view mark = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mark.size()))
    text.replace(at, secret.size(), mark);
}

namespace {
void redact_strings(json::Value& v, std::string_view secret) {
  switch (v.kind()) {
    case json::Value::Kind::String:
      redact(v.as_string(), secret);
      break;
    case json::Value::Kind::Array:
      for (auto& item : v.as_array()) redact_strings(item, secret);
      break;
    case json::Value::Kind::Object:
      // Keys are the broker's own names; only values can come from the provider.
      for (auto& member : v.as_object().members())
        redact_strings(*v.as_object().find(member.key), secret);
      break;
    default:
      break;
  }
}
}  // namespace

void redact(Outcome& outcome, std::string_view secret) {
  if (secret.empty()) return;
  if (outcome) {
    redact_strings(*outcome, secret);
  } else {
    redact(outcome.error().message, secret);
  }
}

std::int64_t read_num_results(const json::Value& params) {
  const json::Value* n = params.find("num_results");
  return n && n->is_int() ? n->as_int() : 10;
}

bool read_flag(const json::Value& params, std::string_view name, bool fallback) {
  const json::Value* v = params.find(name);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

std::optional<Failure> missing_key(const AppState& state) {
  if (!state.api_key.empty()) return std::nullopt;
  return internal_error(std::string(state.config->key_variable) + " environment variable not set");
}

boost::asio::awaitable<Expected<https::WholeAnswer, Failure>> call_provider(const AppState& state,
                                                                            https::Request request,
                                                                            CallRecord& record) {
  auto answer = co_await state.client->fetch(std::move(request), boost::asio::use_awaitable);
  if (!answer) co_return Unexpected(internal_error("Request failed: " + answer.error()));
  record.provider_status = answer->status;
  co_return std::move(*answer);
}

Expected<json::Value, Failure> read_json(https::WholeAnswer& answer) {
  if (!answer.body)
    return Unexpected(internal_error("Failed to parse response: " + answer.body.error()));
  auto value = json::parse(*answer.body);
  if (!value)
    return Unexpected(internal_error("Failed to parse response: error decoding response body"));
  return std::move(*value);
}

std::string read_text_or_empty(const https::WholeAnswer& answer) {
  return answer.body ? json::lossy_utf8(*answer.body) : std::string();
}

json::Value map_results(json::Value&& answer, std::string_view member,
                        std::initializer_list<FieldMap> fields) {
  json::Array items;
  json::Value* list = answer.is_object() ? answer.as_object().find(member) : nullptr;
  if (list && list->is_array()) {
    items.reserve(list->as_array().size());
    for (json::Value& element : list->as_array()) {
      json::Object item;
      item.reserve(fields.size());
      for (auto f = fields.begin(); f != fields.end(); ++f) {
        json::Value* v = element.is_object() ? element.as_object().find(f->member) : nullptr;
        if (v && f->name_of_object && v->is_object()) v = v->as_object().find("name");
        if (!v || !v->is_string()) {
          item.append_sorted(std::string(f->key), std::string());
          continue;
        }
        // Moved out unless a later key reads the same member.
        bool read_again = std::any_of(f + 1, fields.end(),
                                      [f](const FieldMap& g) { return g.member == f->member; });
        if (read_again)
          item.append_sorted(std::string(f->key), v->as_string());
        else
          item.append_sorted(std::string(f->key), std::move(v->as_string()));
      }
      items.emplace_back(std::move(item));
    }
  }
  json::Object result;
  result.append_sorted("results", std::move(items));
  return result;
}

std::string truncate_content(std::string text) {
  constexpr std::size_t limit = 50000;
  if (text.size() <= limit) return text;
  std::size_t total = text.size();
  std::size_t cut = limit;
  // Never split a UTF-8 sequence: back off to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append("...\n\n[Content truncated, ").append(std::to_string(total)).append(" total bytes]");
  return text;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

std::string socket_base_dir(const char* zelk_socket_dir, const char* home) {
  if (zelk_socket_dir && json::valid_utf8(zelk_socket_dir)) return zelk_socket_dir;
  std::string_view h = home && json::valid_utf8(home) ? home : "";
  return join_path(h, "zelk/var/sockets");
}

}  // namespace zelk
