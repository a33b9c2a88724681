// What every service shares: the answer envelope, the failure pair, parameter readers, the
// self-description of a service and its four routes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"
#include "https_client.hpp"
#include "json.hpp"
#include "rpc_request.hpp"

namespace zelk {

inline constexpr std::string_view service_version = "0.1.0";

// A failed operation: a JSON-RPC error code and its message.
struct Failure {
  std::int64_t code;
  std::string message;
};

// What an operation yields: a JSON result or a failure.
using Outcome = Expected<json::Value, Failure>;

// The fixed texts that describe one service.
struct ServiceInfo {
  std::string_view name;                  // "zelk_broker_exa", also its socket directory
  std::string_view title;                 // "Zelk Broker Exa"
  std::string_view manifest_description;  // the discovery manifest's short description
  std::string_view document;              // the stored OpenRPC document, served byte for byte
};

// Appends the JSON-RPC answer for `id` (null when absent): {"id","jsonrpc","result"} for a
// result, {"error":{"code","message"},"id","jsonrpc"} for a failure, members in key order.
void write_envelope(std::string& out, const std::optional<json::Value>& id, const Outcome& outcome);

// The string member `name` of a params object, viewed in place; -32602 otherwise.
Expected<std::string_view, Failure> require_str(const json::Value& params, std::string_view name);

// What a call's service tells the /rpc layer about it, for the call's log lines.
struct CallRecord {
  unsigned provider_status = 0;  // the provider's HTTP status, once one has answered
};

// A service's own methods: the method name and params in, a result or a failure out. Names it
// does not serve give -32601 (see method_not_found).
using Dispatch = std::function<boost::asio::awaitable<Outcome>(
    std::string_view method, const json::Value& params, CallRecord& record)>;

Failure method_not_found(std::string_view method);

// A service that answers from memory at once: nothing to wait on, nothing to cancel.
using LocalDispatch = Outcome (*)(std::string_view method, const json::Value& params);

// Everything one socket serves: the description routes and the /rpc methods. Exactly one of
// `dispatch` (a service that waits on outside calls, so a client hang-up must cancel it) and
// `local` is set.
struct Router {
  const ServiceInfo& info;
  Dispatch dispatch;
  LocalDispatch local = nullptr;
  // The service's API key: never part of an answer (see redact). Empty for ping.
  std::string_view secret{};
};

// Replaces each occurrence of `secret` in the outcome's texts (every string of a result, the
// message of a failure) with "[redacted]": a provider that echoes the request it got, in an
// error body or a scraped page, must not hand the key to the caller. An empty secret changes
// nothing.
void redact(Outcome& outcome, std::string_view secret);
void redact(std::string& text, std::string_view secret);

// The /rpc frame runs the request's method ("rpc.discover" or the service's own) and appends
// the envelope with the request's id to `out`. answer_now does so for what needs no waiting
// (rpc.discover and a local service's methods) and returns false for the rest, whose outcome
// the connection awaits from router.dispatch and then writes with write_envelope.
// `code` is set to the failure's code, or 0 for a result, when the answer is written.
bool answer_now(const Router& router, const RpcRequest& request, std::string& out,
                std::int64_t& code);

// rpc.discover: the stored document parsed anew, or -32603.
Outcome discover(const ServiceInfo& info);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Joins two path parts with one "/" (none added after an empty or "/"-ending left part).
std::string join_path(std::string_view left, std::string_view right);

// Where the sockets live: ZELK_SOCKET_DIR as set (when valid UTF-8), else HOME joined with
// "zelk/var/sockets" (relative when HOME is unusable). Arguments are the raw variable values.
std::string socket_base_dir(const char* zelk_socket_dir, const char* home);

// --- What the five brokers share ---------------------------------------------------------

// How a broker reaches its provider.
struct BrokerConfig {
  const char* key_variable;              // "EXA_API_KEYS"
  const char* url_variable;              // "EXA_API_URL": overrides the provider origin
  std::string_view default_origin;       // "https://api.exa.ai"
  std::chrono::milliseconds timeout{0};  // whole exchange, body included; zero: none
};

// A broker's state, built once at start and shared read-only by all its requests.
struct AppState {
  std::string api_key;  // the variable's whole value; empty when unset or not UTF-8
  // The service's one client and connection pool, used by its requests on every event loop.
  std::shared_ptr<https::Client> client;
  std::string origin;  // operation paths are appended to it
  const BrokerConfig* config;
};

// The client's transfers run on `loop`.
Expected<std::shared_ptr<const AppState>, std::string> make_app_state(
    boost::asio::any_io_executor loop, const BrokerConfig& config, std::string api_key,
    std::string origin, std::string extra_ca_pem);

// Reads the key and origin variables of `config`; the error is a start-up diagnostic.
Expected<std::shared_ptr<const AppState>, std::string> app_state_from_env(
    boost::asio::any_io_executor loop, const BrokerConfig& config, const std::string& extra_ca_pem);

// A broker's methods, given its state.
using BrokerDispatch = boost::asio::awaitable<Outcome> (*)(const AppState&, std::string_view method,
                                                           const json::Value& params,
                                                           CallRecord& record);
std::shared_ptr<const Router> broker_router(const ServiceInfo& info,
                                            std::shared_ptr<const AppState> state,
                                            BrokerDispatch dispatch);

// `num_results`: a JSON integer that fits in 64 signed bits, used as given; otherwise 10.
std::int64_t read_num_results(const json::Value& params);
// A boolean member, or `fallback` when missing or of another type.
bool read_flag(const json::Value& params, std::string_view name, bool fallback);

// -32603 "{variable} environment variable not set" when the state has no key.
std::optional<Failure> missing_key(const AppState& state);

// Sends one provider request and waits for the whole answer: -32603 "Request failed:
// {description}" when no answer comes. Cancelling the caller (a hang-up) drops the transfer.
// The answer's status goes to `record`.
boost::asio::awaitable<Expected<https::WholeAnswer, Failure>> call_provider(const AppState& state,
                                                                            https::Request request,
                                                                            CallRecord& record);
// A 2xx body as JSON: -32603 "Failed to parse response: {description}" otherwise.
Expected<json::Value, Failure> read_json(https::WholeAnswer& answer);
// A body as text for an error message; an unreadable body counts as empty.
std::string read_text_or_empty(const https::WholeAnswer& answer);

// One string field of a result item and the provider member it is read from.
struct FieldMap {
  std::string_view key;     // result key; a mapping lists them in ascending order
  std::string_view member;  // provider member, matched exactly
  // An object found in the member stands for its own `name` member (SerpApi's news `source`).
  bool name_of_object = false;
};

// The provider's answer[member] array mapped item by item: every item gets all keys, each the
// member's string or "" (a non-object element gives all ""; for a field marked name_of_object,
// an object member gives its `name` when that is a string). Anything but an object holding an
// array there gives an empty list. The strings are moved out of `answer`, which is used up.
json::Value map_results(json::Value&& answer, std::string_view member,
                        std::initializer_list<FieldMap> fields);

// Page text cut to at most 50,000 bytes at a character boundary, with a note of the full length.
std::string truncate_content(std::string text);

// -32603 with the given message.
Failure internal_error(std::string message);

// Compact bodies of /health and /.well-known/zelkservice.json.
std::string health_body(const ServiceInfo& info);
std::string discovery_body(const ServiceInfo& info);

}  // namespace zelk
