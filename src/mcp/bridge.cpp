#include "mcp/bridge.hpp"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cassert>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/socket_paths.hpp"
#include "mcp/tools.hpp"

namespace zelk::mcp {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using UnixSocket = asio::local::stream_protocol::socket;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t max_line = 16 << 20;    // a longer input line is refused unread
constexpr std::size_t max_answer = 64 << 20;  // a broker answer body, at most
constexpr std::size_t max_idle = 8;           // kept connections per service

// JSON-RPC error codes the bridge answers with.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;

void diag(const std::string& text) {
  std::fprintf(stderr, "zelk-mcp: %s\n", text.c_str());
}

std::string error_line(const json::Value& id, int code, std::string_view message) {
  json::Object error;
  error.append_sorted("code", code);
  error.append_sorted("message", message);
  json::Object o;
  o.append_sorted("error", std::move(error));
  o.append_sorted("id", id);
  o.append_sorted("jsonrpc", "2.0");
  return json::write(o);
}

std::string result_line(const json::Value& id, json::Value result) {
  json::Object o;
  o.append_sorted("id", id);
  o.append_sorted("jsonrpc", "2.0");
  o.append_sorted("result", std::move(result));
  return json::write(o);
}

// A tools/call result that reports a failure to the model rather than to the host.
std::string tool_error_line(const json::Value& id, std::string_view message) {
  json::Object text;
  text.append_sorted("text", message);
  text.append_sorted("type", "text");
  json::Object r;
  r.append_sorted("content", json::Array{json::Value(std::move(text))});
  r.append_sorted("isError", true);
  return result_line(id, std::move(r));
}

// A tools/call result: the broker's result as structured content and as its JSON text.
std::string tool_result_line(const json::Value& id, const json::Value& structured) {
  std::string text = json::write(structured);
  std::string out = "{\"id\":";
  json::write_to(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  json::write_string(out, text);
  out += ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
  out += text;
  out += "}}";
  return out;
}

// A request of the host's that may be cancelled while it waits on a broker.
struct Call {
  bool cancelled = false;
  UnixSocket* socket = nullptr;  // the broker connection in use, while there is one
};

// How one POST /rpc to a broker went.
struct Exchange {
  enum class Kind { Answer, Unreachable, Failed, Cancelled };
  Kind kind;
  unsigned status = 0;  // Answer: the HTTP status
  std::string text;     // Answer: the body; Unreachable and Failed: what to tell the model
};

class Bridge {
 public:
  Bridge(asio::io_context& io, const Options& options, int in_fd, int out_fd)
      : io_(io), options_(options), in_(io, in_fd), out_(io, out_fd) {
    for (const auto& name : options.services)
      services_.push_back(
          Service{name, socket_path(options.socket_base, "zelk_broker_" + name), {}, {}});
  }

  void start() { asio::co_spawn(io_, read_input(), asio::detached); }
  bool output_failed() const { return output_failed_; }

 private:
  struct Service {
    std::string name;                        // "exa"
    std::string path;                        // its socket
    std::optional<std::vector<Tool>> tools;  // from its rpc.discover answer, once had
    std::vector<UnixSocket> idle;            // connections kept for reuse
  };

  awaitable<void> read_input();
  void handle_line(std::string_view line);
  void handle_request(const json::Value& id, const std::string& method, const json::Value* params);
  void handle_notification(const std::string& method, const json::Value* params);
  std::shared_ptr<Call> track(const json::Value& id);
  void untrack(const json::Value& id, const std::shared_ptr<Call>& call);
  awaitable<void> list_tools(json::Value id, std::shared_ptr<Call> call);
  awaitable<void> call_tool(json::Value id, std::size_t service, std::string name,
                            json::Value arguments, std::shared_ptr<Call> call);
  awaitable<Expected<const std::vector<Tool>*, std::string>> tools_of(Service& service, Call& call);
  awaitable<Exchange> post_rpc(Service& service, std::string_view method, const json::Value& params,
                               Call& call);
  void send(std::string line);
  void write_pending();

  asio::io_context& io_;
  const Options& options_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::vector<Service> services_;
  // Requests waiting on a broker, by their id as written: notifications/cancelled finds them here.
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
  std::uint64_t next_broker_id_ = 1;
  // Answers go out whole, one writer at a time: `writing_` is on the way, `pending_` waits.
  std::string pending_;
  std::string writing_;
  bool write_busy_ = false;
  bool output_failed_ = false;
};

// Reads the host's lines until end of input; each is handled as it completes.
awaitable<void> Bridge::read_input() {
  std::string buffer;
  bool skipping = false;  // inside a line longer than max_line: dropped up to its end
  char chunk[65536];
  for (;;) {
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk), use_tuple);
    std::size_t scan = buffer.size();
    buffer.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scan)) != std::string::npos; scan = start) {
      if (skipping) {
        skipping = false;
        send(error_line(nullptr, parse_error, "Parse error: line longer than 16 MiB"));
      } else {
        handle_line(std::string_view(buffer).substr(start, nl - start));
      }
      start = nl + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > max_line) {
      skipping = true;
      buffer.clear();
    }
    if (ec) break;  // end of input (or a read error, handled alike)
  }
  if (skipping)
    send(error_line(nullptr, parse_error, "Parse error: line longer than 16 MiB"));
  else if (!buffer.empty())
    handle_line(buffer);  // a last line without its line feed
}

void Bridge::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed) {
    send(error_line(nullptr, parse_error, "Parse error: " + parsed.error().describe()));
    return;
  }
  const json::Value& message = *parsed;
  if (!message.is_object()) {
    send(error_line(nullptr, invalid_request, "Invalid Request: a message must be a JSON object"));
    return;
  }
  const json::Value* id = message.find("id");
  const bool id_ok = id && (id->is_string() || id->is_number());
  const json::Value reply_id = id_ok ? *id : json::Value();
  auto invalid = [&](std::string_view why) {
    send(error_line(reply_id, invalid_request, "Invalid Request: " + std::string(why)));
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
  const json::Value* params = message.find("params");
  if (params && !params->is_object() && !params->is_array())
    return invalid("params must be an object or an array");
  if (id)
    handle_request(*id, method->as_string(), params);
  else
    handle_notification(method->as_string(), params);
}

void Bridge::handle_request(const json::Value& id, const std::string& method,
                            const json::Value* params) {
  const json::Value* p = params && params->is_object() ? params : nullptr;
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
    send(result_line(id, std::move(r)));
  } else if (method == "ping") {
    send(result_line(id, json::Object{}));
  } else if (method == "tools/list") {
    asio::co_spawn(io_, list_tools(id, track(id)), asio::detached);
  } else if (method == "tools/call") {
    const std::string* name = p ? p->find_string("name") : nullptr;
    if (!name) return send(error_line(id, invalid_params, "Invalid params: name must be a string"));
    const json::Value* arguments = p->find("arguments");
    if (arguments && !arguments->is_object() && !arguments->is_null())
      return send(error_line(id, invalid_params, "Invalid params: arguments must be an object"));
    for (std::size_t i = 0; i < services_.size(); ++i) {
      const std::string& s = services_[i].name;
      if (name->size() > s.size() + 1 && name->starts_with(s) && (*name)[s.size()] == '_') {
        json::Value args = arguments && arguments->is_object() ? *arguments : json::Object{};
        asio::co_spawn(io_, call_tool(id, i, *name, std::move(args), track(id)), asio::detached);
        return;
      }
    }
    send(error_line(id, invalid_params, "Unknown tool: " + *name));
  } else {
    send(error_line(id, method_not_found, "Method not found: " + method));
  }
}

void Bridge::handle_notification(const std::string& method, const json::Value* params) {
  if (method != "notifications/cancelled" || !params) return;
  const json::Value* request = params->find("requestId");
  if (!request) return;
  auto it = calls_.find(json::write(*request));
  if (it == calls_.end()) return;  // already answered, or never asked
  Call& call = *it->second;
  call.cancelled = true;
  // Closing the connection is what makes the broker give up the provider call.
  if (call.socket) call.socket->close();
  calls_.erase(it);
}

std::shared_ptr<Call> Bridge::track(const json::Value& id) {
  auto call = std::make_shared<Call>();
  calls_[json::write(id)] = call;  // a reused id in flight: the latest request is the one named
  return call;
}

void Bridge::untrack(const json::Value& id, const std::shared_ptr<Call>& call) {
  auto it = calls_.find(json::write(id));
  if (it != calls_.end() && it->second == call) calls_.erase(it);
}

awaitable<void> Bridge::list_tools(json::Value id, std::shared_ptr<Call> call) {
  json::Array tools;
  for (auto& service : services_) {
    auto listed = co_await tools_of(service, *call);
    if (call->cancelled) co_return;
    if (!listed) {
      diag(listed.error());  // an unreachable service offers no tools until it answers
      continue;
    }
    for (const Tool& tool : **listed) tools.push_back(tool.definition);
  }
  untrack(id, call);
  json::Object r;
  r.append_sorted("tools", std::move(tools));
  send(result_line(id, std::move(r)));
}

awaitable<void> Bridge::call_tool(json::Value id, std::size_t index, std::string name,
                                  json::Value arguments, std::shared_ptr<Call> call) {
  Service& service = services_[index];
  auto finish = [&](std::string line) {
    untrack(id, call);
    send(std::move(line));
  };
  auto listed = co_await tools_of(service, *call);
  if (call->cancelled) co_return;
  if (!listed) co_return finish(tool_error_line(id, listed.error()));
  const Tool* tool = nullptr;
  for (const Tool& t : **listed)
    if (t.name == name) tool = &t;
  if (!tool) co_return finish(error_line(id, invalid_params, "Unknown tool: " + name));
  std::string method = tool->method;
  const bool wrapped = tool->wrapped;

  Exchange ex = co_await post_rpc(service, method, arguments, *call);
  if (ex.kind == Exchange::Kind::Cancelled) co_return;
  if (ex.kind != Exchange::Kind::Answer) co_return finish(tool_error_line(id, ex.text));
  if (ex.status != 200)
    co_return finish(tool_error_line(
        id, service.name + " broker answered HTTP " + std::to_string(ex.status) + ": " + ex.text));
  auto envelope = json::parse(ex.text);
  if (!envelope || !envelope->is_object())
    co_return finish(tool_error_line(id, service.name + " broker sent an answer that is not JSON"));
  if (const json::Value* error = envelope->find("error")) {
    const std::string* message = error->find_string("message");
    co_return finish(tool_error_line(id, message ? *message : json::write(*error)));
  }
  json::Value* result = envelope->as_object().find("result");
  if (!result)
    co_return finish(tool_error_line(id, service.name + " broker answered without a result"));
  if (wrapped || !result->is_object()) {
    json::Object w;
    w.append_sorted("result", std::move(*result));
    co_return finish(tool_result_line(id, json::Value(std::move(w))));
  }
  finish(tool_result_line(id, *result));
}

// The service's tools, fetched with rpc.discover the first time it answers; the description of
// the failure otherwise (empty when the call was cancelled).
awaitable<Expected<const std::vector<Tool>*, std::string>> Bridge::tools_of(Service& service,
                                                                            Call& call) {
  if (service.tools) co_return &*service.tools;
  Exchange ex = co_await post_rpc(service, "rpc.discover", json::Value(), call);
  if (service.tools) co_return &*service.tools;  // a concurrent request fetched them meanwhile
  switch (ex.kind) {
    case Exchange::Kind::Cancelled:
      co_return Unexpected(std::string());
    case Exchange::Kind::Unreachable:
    case Exchange::Kind::Failed:
      co_return Unexpected(std::move(ex.text));
    case Exchange::Kind::Answer:
      break;
  }
  auto envelope = json::parse(ex.text);
  const json::Value* document = envelope ? envelope->find("result") : nullptr;
  if (ex.status != 200 || !document)
    co_return Unexpected("zelk_broker_" + service.name + " at " + service.path +
                         " did not describe itself (rpc.discover failed)");
  auto tools = tools_from_document(service.name, *document);
  if (!tools)
    co_return Unexpected("zelk_broker_" + service.name + " sent an OpenRPC document with " +
                         tools.error());
  service.tools = std::move(*tools);
  co_return &*service.tools;
}

// One POST /rpc on a kept connection or a new one. A kept connection that the broker closed
// while idle fails before any answer arrives; the request is then sent once more on a new one.
awaitable<Exchange> Bridge::post_rpc(Service& service, std::string_view method,
                                     const json::Value& params, Call& call) {
  using Kind = Exchange::Kind;
  http::request<http::string_body> request{http::verb::post, "/rpc", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  std::string& body = request.body();
  body = "{\"id\":" + std::to_string(next_broker_id_++) + ",\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string(body, method);
  body += ",\"params\":";
  json::write_to(body, params);
  body += '}';
  request.prepare_payload();

  auto unreachable = [&](const std::string& why) {
    return Exchange{Kind::Unreachable, 0,
                    "zelk_broker_" + service.name + " cannot be reached at " + service.path +
                        ": the broker is not running or not reachable (" + why + ")"};
  };
  for (int attempt = 0;; ++attempt) {
    assert(attempt < 2);
    const bool reused = attempt == 0 && !service.idle.empty();
    UnixSocket socket(io_);
    if (reused) {
      socket = std::move(service.idle.back());
      service.idle.pop_back();
    } else {
      if (service.path.size() >= sizeof(sockaddr_un::sun_path))
        co_return unreachable("the socket path is too long");
      call.socket = &socket;
      auto [ec] = co_await socket.async_connect(
          asio::local::stream_protocol::endpoint(service.path), use_tuple);
      call.socket = nullptr;
      if (call.cancelled) co_return Exchange{Kind::Cancelled, 0, {}};
      if (ec) co_return unreachable(ec.message());
    }
    call.socket = &socket;
    auto [write_ec, written] = co_await http::async_write(socket, request, use_tuple);
    // Room for a typical answer up front: Beast reads no more than the buffer's free space at a
    // time, and a fresh buffer starts at 512 bytes, so a few kB would take several reads.
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 << 10);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_answer);
    boost::system::error_code ec = write_ec;
    if (!ec)
      std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, use_tuple);
    call.socket = nullptr;
    if (call.cancelled) co_return Exchange{Kind::Cancelled, 0, {}};
    if (ec) {
      if (reused && !parser.got_some()) continue;
      co_return Exchange{Kind::Failed, 0,
                         "the connection to zelk_broker_" + service.name + " at " + service.path +
                             " failed: " + ec.message()};
    }
    auto& response = parser.get();
    Exchange ex{Kind::Answer, response.result_int(), std::move(response.body())};
    if (response.keep_alive() && service.idle.size() < max_idle)
      service.idle.push_back(std::move(socket));
    co_return ex;
  }
}

void Bridge::send(std::string line) {
  if (output_failed_) return;
  pending_ += line;
  pending_ += '\n';
  if (!write_busy_) write_pending();
}

void Bridge::write_pending() {
  assert(!pending_.empty() && writing_.empty());
  write_busy_ = true;
  writing_.swap(pending_);
  asio::async_write(out_, asio::buffer(writing_),
                    [this](boost::system::error_code ec, std::size_t) {
                      writing_.clear();
                      write_busy_ = false;
                      if (ec) {
                        diag("cannot write to standard output: " + ec.message());
                        output_failed_ = true;
                        pending_.clear();
                        io_.stop();
                        return;
                      }
                      if (!pending_.empty()) write_pending();
                    });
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
    asio::io_context io(1);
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
