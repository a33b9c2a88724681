#include "rpc/rpc.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/json_scan.hpp"
#include "core/jsonrpc.hpp"
#include "core/log.hpp"
#include "rpc/request.hpp"

namespace zelk::rpc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

// --- The log lines of /rpc calls ---------------------------------------------------------------
// At debug, one line per call as it ends (service, method, outcome, the provider's status when
// one answered, duration); at warn, one per provider answer of 429 or 5xx. Never the params or
// the key. The filter is fixed before the first call, so whether any line can be written is
// decided once; a call then costs nothing more than that test.

constexpr std::string_view call_target = "zelk_broker_server::rpc";
constexpr std::string_view provider_target = "zelk_broker_server::provider";
using Clock = std::chrono::steady_clock;

bool call_lines_on() {
  static const bool on = log::enabled(log::Level::Debug, call_target) ||
                         log::enabled(log::Level::Warn, provider_target);
  return on;
}

// A call's start, when its lines may be written or its meter times calls.
std::optional<Clock::time_point> call_started(const Meter* meter) {
  if (!call_lines_on() && !(meter && meter->timed())) return std::nullopt;
  return Clock::now();
}

// The method as the caller sent it, JSON-quoted (a caller's control characters must not break
// the line) and cut to 80 bytes.
void append_method(std::string& line, std::string_view method) {
  constexpr std::size_t limit = 80;
  if (method.size() <= limit) return json::write_string(line, method);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(method[cut]) & 0xC0) == 0x80) --cut;
  std::string shown(method.substr(0, cut));
  shown += "...";
  json::write_string(line, shown);
}

// `code`: the failure's code, 0 for a result, nullopt when the client left first.
void log_call(const ServiceInfo& service, std::string_view method, std::optional<std::int64_t> code,
              unsigned provider_status, std::int64_t micros) {
  if ((provider_status == 429 || provider_status >= 500) &&
      log::enabled(log::Level::Warn, provider_target))
    log::write(log::Level::Warn, provider_target,
               "provider answered " + std::to_string(provider_status) + " service=" +
                   std::string(service.name) + " status=" + std::to_string(provider_status));
  if (!log::enabled(log::Level::Debug, call_target)) return;
  std::string line = "call ended service=";
  line.append(service.name).append(" method=");
  append_method(line, method);
  line.append(" outcome=");
  line.append(!code        ? std::string("cancelled")
              : *code == 0 ? std::string("ok")
                           : std::to_string(*code));
  if (provider_status) line.append(" provider_status=").append(std::to_string(provider_status));
  line.append(" micros=").append(std::to_string(micros));
  log::write(log::Level::Debug, call_target, line);
}

}  // namespace

void write_envelope(std::string& out, const std::optional<json::Value>& id,
                    const Outcome& outcome) {
  const json::Value* shown = id ? &*id : nullptr;
  if (outcome)
    jsonrpc::write_result(out, shown, *outcome);
  else
    jsonrpc::write_error(out, shown, outcome.error().code, outcome.error().message);
}

Outcome discover(const ServiceInfo& info) {
  auto doc = json::parse(info.document);
  if (!doc)
    return Unexpected(Failure{-32603, "Failed to parse OpenRPC spec: " + doc.error().describe()});
  return std::move(*doc);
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
      v.as_object().for_each_value([secret](json::Value& value) { redact_strings(value, secret); });
      break;
    case json::Value::Kind::Written: {
      // The writer escapes byte by byte, so a string holding the secret holds it escaped alike
      // in the text. Only then is the text read back into a tree, whose strings are redacted.
      std::string_view needle = secret;
      std::string escaped;
      const auto* bytes = reinterpret_cast<const unsigned char*>(secret.data());
      if (json::detail::scan_run(bytes, 0, secret.size()) != secret.size()) {
        json::write_string(escaped, secret);
        needle = std::string_view(escaped).substr(1, escaped.size() - 2);
      }
      if (v.as_written().text.find(needle) == std::string::npos) break;
      auto tree = json::parse(v.as_written().text);
      assert(tree);
      v = std::move(*tree);
      redact_strings(v, secret);
      break;
    }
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

namespace {

// Who made a call and when it started: what its end is measured and recorded with.
struct CallStart {
  std::optional<Clock::time_point> at;  // set when the call is logged or timed
  Meter* meter;                         // the service's, for its own methods; else null
  std::uint32_t caller_uid;
};

// A call's log lines and what its service's meter is told, once it has ended.
void end_of_call(const Service& service, const CallStart& start, std::string_view method,
                 std::optional<std::int64_t> code, const Settled& settled) {
  std::int64_t micros = 0;
  if (start.at) {
    micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *start.at).count();
    if (call_lines_on()) log_call(service.info, method, code, settled.provider_status, micros);
  }
  if (start.meter)
    start.meter->ended(CallRecord{method, code, settled.provider_status, settled.sent, micros,
                                  start.caller_uid, settled.ticket});
}

// The end of every answered call, at once or after waiting: the key taken out of the outcome,
// the envelope written, then its log lines and its meter told.
void end_call(const Service& service, const std::optional<json::Value>& id, std::string_view method,
              Settled& settled, const CallStart& start, std::string& out) {
  const std::int64_t code = settled.outcome ? 0 : settled.outcome.error().code;
  redact(settled.outcome, service.secret);
  write_envelope(out, id, settled.outcome);
  end_of_call(service, start, method, code, settled);
}

// The rest of a call that waits: its outcome, once settled, written as the answer unless the
// caller hung up meanwhile.
asio::awaitable<bool> finish(const Service& service, std::optional<json::Value> id,
                             std::string method, asio::awaitable<Settled> call, CallStart start,
                             std::string& out) {
  // A hang-up cancels the awaited call, which then completes as it can; nothing throws here.
  co_await asio::this_coro::throw_if_cancelled(false);
  Settled settled = co_await std::move(call);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    end_of_call(service, start, method, std::nullopt, settled);
    co_return false;
  }
  end_call(service, id, method, settled, start, out);
  co_return true;
}

}  // namespace

Reply handle(const Service& service, std::string_view body, std::string& out,
             std::uint32_t caller_uid) {
  out.clear();
  auto decoded = decode_rpc_request(body);
  if (!decoded) {
    const auto& e = decoded.error();
    if (e.kind == DecodeError::Kind::Syntax)
      out.append("Failed to parse the request body as JSON: ");
    else
      out.append("Failed to deserialize the JSON body into the target type: ");
    out.append(e.error.describe());
    return {e.kind == DecodeError::Kind::Syntax ? 400u : 422u, text_type, std::nullopt};
  }
  RpcRequest& request = *decoded;
  const bool discovery = request.method == "rpc.discover";
  Meter* meter = discovery ? nullptr : service.meter.get();
  const CallStart start{call_started(meter), meter, caller_uid};
  Call call = discovery ? Call(discover(service.info))
                        : service.handler(request.method, request.params, caller_uid);
  if (auto* later = std::get_if<asio::awaitable<Settled>>(&call))
    return {200, json_type,
            finish(service, std::move(request.id), std::move(request.method), std::move(*later),
                   start, out)};
  Settled now{std::move(std::get<Outcome>(call))};
  end_call(service, request.id, request.method, now, start, out);
  return {200, json_type, std::nullopt};
}

}  // namespace zelk::rpc
