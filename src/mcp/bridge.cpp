#include "mcp/bridge.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/jsonrpc.hpp"
#include "core/providers.hpp"
#include "mcp/broker_client.hpp"
#include "mcp/result_text.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tools.hpp"

namespace zelk::mcp {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// JSON-RPC error codes the bridge answers with.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;

// A JSON-RPC error answer to the host, as one line.
std::string error_line(const json::Value& id, int code, std::string_view message) {
  std::string line;
  jsonrpc::write_error(line, &id, code, message);
  return line;
}

// A JSON-RPC result answer to the host, as one line.
std::string result_line(const json::Value& id, const json::Value& result) {
  std::string line;
  jsonrpc::write_result(line, &id, result);
  return line;
}

// A tools/call result that reports a failure to the model rather than to the host.
std::string tool_error_line(const json::Value& id, std::string_view message) {
  std::string line;
  jsonrpc::write_result_with(line, &id, [message](std::string& out) {
    out += "{\"content\":[{\"text\":";
    json::write_string(out, message);
    out += ",\"type\":\"text\"}],\"isError\":true}";
  });
  return line;
}

// A tools/call result: the broker's result as structured content and as its JSON text.
std::string tool_result_line(const json::Value& id, const json::Value& structured) {
  std::string text = json::write(structured);
  std::string line;
  jsonrpc::write_result_with(line, &id, [&text](std::string& out) {
    out += "{\"content\":[{\"text\":";
    json::write_string(out, text);
    out += ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
    out += text;
    out += '}';
  });
  return line;
}

// The same line from the broker's result text in the writer's form (see written_result):
// `wrap` puts it in {"result": ...} first.
std::string tool_result_line(const json::Value& id, std::string_view result, bool wrap) {
  std::string wrapped;
  if (wrap) {
    wrapped.reserve(result.size() + 11);
    wrapped.append("{\"result\":").append(result) += '}';
    result = wrapped;
  }
  std::string line;
  // Room for the text twice, a quote or backslash in every eighth byte, the envelope and the
  // line feed the writer adds: one allocation for the usual answer.
  line.reserve(2 * result.size() + result.size() / 8 + 128);
  jsonrpc::write_result_with(line, &id, [result](std::string& out) {
    out += "{\"content\":[{\"text\":";
    append_string_literal(out, result);
    out += ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
    out += result;
    out += '}';
  });
  return line;
}

// MCP over the transport: each request answered at once or forwarded to its broker, each
// service's tools cached once listed, requests waiting on a broker cancellable by the host.
class Bridge {
 public:
  Bridge(asio::io_context& io, const Options& options, int in_fd, int out_fd)
      : io_(io),
        options_(options),
        in_(io, in_fd),
        out_(io, out_fd),
        brokers_(io, options.socket_base, options.services) {
    for (const auto& name : options.services) services_.push_back(Service{name, {}});
  }

  void start() {
    asio::co_spawn(
        io_,
        read_lines(
            in_, [this](std::string_view line) { handle_line(line); },
            [this] {
              out_.send(error_line(nullptr, parse_error, "Parse error: line longer than 16 MiB"));
            }),
        asio::detached);
  }
  bool output_failed() const { return out_.failed(); }

 private:
  // A broker service, at the same index as its endpoint in `brokers_`.
  struct Service {
    std::string name;                        // "exa"
    std::optional<std::vector<Tool>> tools;  // from its rpc.discover answer, once had
  };

  void handle_line(std::string_view line);
  void handle_request(const json::Value& id, const std::string& method, json::Value* params);
  void handle_notification(const std::string& method, const json::Value* params);
  std::shared_ptr<PendingRequest> track(const json::Value& id);
  void untrack(const json::Value& id, const std::shared_ptr<PendingRequest>& pending);
  awaitable<void> list_tools(json::Value id, std::shared_ptr<PendingRequest> pending);
  awaitable<void> call_tool(json::Value id, std::size_t index, std::string name,
                            json::Value arguments, std::shared_ptr<PendingRequest> pending);
  awaitable<Expected<const std::vector<Tool>*, std::string>> tools_of(std::size_t index,
                                                                      PendingRequest& pending);

  asio::io_context& io_;
  const Options& options_;
  asio::posix::stream_descriptor in_;
  LineWriter out_;
  BrokerClient brokers_;
  std::vector<Service> services_;
  // Requests waiting on a broker, by their id as written: notifications/cancelled finds them here.
  std::unordered_map<std::string, std::shared_ptr<PendingRequest>> pending_;
};

void Bridge::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed) {
    out_.send(error_line(nullptr, parse_error, "Parse error: " + parsed.error().describe()));
    return;
  }
  json::Value& message = *parsed;
  if (!message.is_object()) {
    out_.send(
        error_line(nullptr, invalid_request, "Invalid Request: a message must be a JSON object"));
    return;
  }
  const json::Value* id = message.find("id");
  const bool id_ok = id && (id->is_string() || id->is_number());
  const json::Value reply_id = id_ok ? *id : json::Value();
  auto invalid = [&](std::string_view why) {
    out_.send(error_line(reply_id, invalid_request, "Invalid Request: " + std::string(why)));
  };
  const json::Value* method = message.find("method");
  if (!method) {
    // An answer from the host: the bridge sends no requests, so there is nothing to match.
    if (id && (message.find("result") || message.find("error"))) return;
    return invalid("no method");
  }
  const std::string* jsonrpc = message.find_string("jsonrpc");
  if (!jsonrpc || *jsonrpc != "2.0") return invalid("jsonrpc must be \"2.0\"");
  if (!method->is_string()) return invalid("method must be a string");
  if (id && !id_ok) return invalid("id must be a string or a number");
  json::Value* params = message.as_object().find("params");
  if (params && !params->is_object() && !params->is_array())
    return invalid("params must be an object or an array");
  if (id)
    handle_request(*id, method->as_string(), params);
  else
    handle_notification(method->as_string(), params);
}

// `params` is the message's own: a tool call's arguments are moved out of it.
void Bridge::handle_request(const json::Value& id, const std::string& method, json::Value* params) {
  json::Value* p = params && params->is_object() ? params : nullptr;
  if (method == "initialize") {
    json::Object capabilities;
    capabilities.append_sorted("tools", json::Object{});
    json::Object server;
    server.append_sorted("name", "zelk-mcp");
    server.append_sorted("version", options_.version);
    json::Object r;
    r.append_sorted("capabilities", std::move(capabilities));
    r.append_sorted("protocolVersion", negotiate_version(p ? p->find("protocolVersion") : nullptr));
    r.append_sorted("serverInfo", std::move(server));
    out_.send(result_line(id, json::Value(std::move(r))));
  } else if (method == "ping") {
    out_.send(result_line(id, json::Object{}));
  } else if (method == "tools/list") {
    asio::co_spawn(io_, list_tools(id, track(id)), asio::detached);
  } else if (method == "tools/call") {
    const std::string* name = p ? p->find_string("name") : nullptr;
    if (!name)
      return out_.send(error_line(id, invalid_params, "Invalid params: name must be a string"));
    json::Value* arguments = p->as_object().find("arguments");
    if (arguments && !arguments->is_object() && !arguments->is_null())
      return out_.send(
          error_line(id, invalid_params, "Invalid params: arguments must be an object"));
    for (std::size_t i = 0; i < services_.size(); ++i) {
      const std::string& s = services_[i].name;
      if (name->size() > s.size() + 1 && name->starts_with(s) && (*name)[s.size()] == '_') {
        json::Value args =
            arguments && arguments->is_object() ? std::move(*arguments) : json::Object{};
        asio::co_spawn(io_, call_tool(id, i, *name, std::move(args), track(id)), asio::detached);
        return;
      }
    }
    out_.send(error_line(id, invalid_params, "Unknown tool: " + *name));
  } else {
    out_.send(error_line(id, method_not_found, "Method not found: " + method));
  }
}

void Bridge::handle_notification(const std::string& method, const json::Value* params) {
  if (method != "notifications/cancelled" || !params) return;
  const json::Value* request = params->find("requestId");
  if (!request) return;
  auto it = pending_.find(json::write(*request));
  if (it == pending_.end()) return;  // already answered, or never asked
  it->second->cancel();
  pending_.erase(it);
}

std::shared_ptr<PendingRequest> Bridge::track(const json::Value& id) {
  auto pending = std::make_shared<PendingRequest>();
  pending_[json::write(id)] =
      pending;  // a reused id in flight: the latest request is the one named
  return pending;
}

void Bridge::untrack(const json::Value& id, const std::shared_ptr<PendingRequest>& pending) {
  auto it = pending_.find(json::write(id));
  if (it != pending_.end() && it->second == pending) pending_.erase(it);
}

awaitable<void> Bridge::list_tools(json::Value id, std::shared_ptr<PendingRequest> pending) {
  json::Array tools;
  for (std::size_t i = 0; i < services_.size(); ++i) {
    auto listed = co_await tools_of(i, *pending);
    if (pending->cancelled()) co_return;
    if (!listed) {
      diag(listed.error());  // an unreachable service offers no tools until it answers
      continue;
    }
    for (const Tool& tool : **listed) tools.push_back(tool.definition);
  }
  untrack(id, pending);
  json::Object r;
  r.append_sorted("tools", std::move(tools));
  out_.send(result_line(id, json::Value(std::move(r))));
}

awaitable<void> Bridge::call_tool(json::Value id, std::size_t index, std::string name,
                                  json::Value arguments, std::shared_ptr<PendingRequest> pending) {
  const std::string& service = services_[index].name;
  auto finish = [&](std::string line) {
    untrack(id, pending);
    out_.send(std::move(line));
  };
  // Once listed, the tools are at hand without another coroutine frame.
  const std::vector<Tool>* tools = services_[index].tools ? &*services_[index].tools : nullptr;
  if (!tools) {
    auto listed = co_await tools_of(index, *pending);
    if (pending->cancelled()) co_return;
    if (!listed) co_return finish(tool_error_line(id, listed.error()));
    tools = *listed;
  }
  const Tool* tool = nullptr;
  for (const Tool& t : *tools)
    if (t.name == name) tool = &t;
  if (!tool) co_return finish(error_line(id, invalid_params, "Unknown tool: " + name));
  std::string method = tool->method;
  const bool wrapped = tool->wrapped;

  BrokerReply response = co_await brokers_.post(index, method, arguments, *pending);
  if (response.kind == BrokerReply::Kind::Cancelled) co_return;
  if (response.kind != BrokerReply::Kind::Received)
    co_return finish(tool_error_line(id, response.text));
  if (response.status != 200)
    co_return finish(tool_error_line(id, service + " broker answered HTTP " +
                                             std::to_string(response.status) + ": " +
                                             response.text));
  // The usual answer is taken as it came; the tree is built only when that cannot be vouched for.
  if (std::optional<std::string_view> result = written_result(response.text))
    co_return finish(tool_result_line(id, *result, wrapped || result->front() != '{'));
  auto envelope = json::parse(response.text);
  if (!envelope || !envelope->is_object())
    co_return finish(tool_error_line(id, service + " broker sent an answer that is not JSON"));
  if (const json::Value* error = envelope->find("error")) {
    const std::string* message = error->find_string("message");
    co_return finish(tool_error_line(id, message ? *message : json::write(*error)));
  }
  json::Value* result = envelope->as_object().find("result");
  if (!result) co_return finish(tool_error_line(id, service + " broker answered without a result"));
  if (wrapped || !result->is_object()) {
    json::Object w;
    w.append_sorted("result", std::move(*result));
    co_return finish(tool_result_line(id, json::Value(std::move(w))));
  }
  finish(tool_result_line(id, *result));
}

// The service's tools, fetched with rpc.discover the first time it answers; the description of
// the failure otherwise (empty when the request was cancelled).
awaitable<Expected<const std::vector<Tool>*, std::string>> Bridge::tools_of(
    std::size_t index, PendingRequest& pending) {
  Service& service = services_[index];
  if (service.tools) co_return &*service.tools;
  BrokerReply response = co_await brokers_.post(index, "rpc.discover", json::Value(), pending);
  if (service.tools) co_return &*service.tools;  // a concurrent request fetched them meanwhile
  switch (response.kind) {
    case BrokerReply::Kind::Cancelled:
      co_return Unexpected(std::string());
    case BrokerReply::Kind::Unreachable:
    case BrokerReply::Kind::Failed:
      co_return Unexpected(std::move(response.text));
    case BrokerReply::Kind::Received:
      break;
  }
  auto envelope = json::parse(response.text);
  const json::Value* document = envelope ? envelope->find("result") : nullptr;
  if (response.status != 200 || !document)
    co_return Unexpected(std::string(service_name(service.name)) + " at " + brokers_.path(index) +
                         " did not describe itself (rpc.discover failed)");
  auto tools = tools_from_document(service.name, *document);
  if (!tools)
    co_return Unexpected(std::string(service_name(service.name)) +
                         " sent an OpenRPC document with " + tools.error());
  service.tools = std::move(*tools);
  co_return &*service.tools;
}

}  // namespace

int serve(const Options& options, int in_fd, int out_fd) {
  // Asio switches the descriptors to non-blocking mode, which the host's end of a shared
  // terminal or file would keep seeing after exit: the flags are put back.
  const int in_flags = ::fcntl(in_fd, F_GETFL);
  const int out_flags = ::fcntl(out_fd, F_GETFL);
  int in_copy = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
  int out_copy = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (in_copy < 0 || out_copy < 0) {
    diag("cannot use standard input and output");
    return 1;
  }
  bool failed;
  {
    // One thread runs the loop and owns every object on it: no locking needed.
    asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
    Bridge bridge(io, options, in_copy, out_copy);
    bridge.start();
    io.run();
    failed = bridge.output_failed();
  }
  if (in_flags >= 0) ::fcntl(in_fd, F_SETFL, in_flags);
  if (out_flags >= 0) ::fcntl(out_fd, F_SETFL, out_flags);
  return failed ? 1 : 0;
}

}  // namespace zelk::mcp
