// zelk-mcp as a host runs it: the JSON-RPC edge cases of its stdio transport, and calls through
// it to the real server with stand-in providers (unit/mcp/tools_test.cpp builds the tools).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "rpc/outcome.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"
#include "support/probes.hpp"
#include "support/server.hpp"

using namespace zelk::test;
namespace json = zelk::json;
using namespace std::chrono_literals;

namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().describe());
  return std::move(*v);
}

// zelk-mcp as an MCP host runs it: lines in on a pipe to its stdin, lines out of its stdout.
class Bridge {
 public:
  explicit Bridge(const std::string& socket_dir, std::vector<std::string> args = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a bridge that died must fail the test, not end it
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string binary = ZELK_MCP_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir = "ZELK_SOCKET_DIR=" + socket_dir;
    char* envp[] = {dir.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
  }
  ~Bridge() {
    close_input();
    ::close(from_);
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void send(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void send_raw(std::string_view bytes) {
    if (!send_all_to(to_, bytes)) throw std::runtime_error("bridge stdin closed");
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next line the bridge writes; nullopt at end of output or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json::Value message() {
    auto l = line();
    if (!l) throw std::runtime_error("no answer from the bridge");
    return parse(*l);
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  static bool send_all_to(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::optional<int> exit_status_;
};

std::string call_line(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

// ---- the stdio transport ------------------------------------------------------------------

// What one line on stdin gets: an exact answer line, or nothing at all ("").
// Stands for any -32700 answer with id null.
const std::string parse_error = "-32700";

struct LineCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(McpStdio, AnswersEveryLineAsJsonRpcRequires) {
  TempDir empty;  // no broker: these answers need none
  Bridge bridge(empty.path());
  const std::vector<LineCase> cases = {
      {"initialize keeps a supported version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"zelk-mcp","version":"0.1.0"}}})"},
      {"initialize answers an unknown version with the newest",
       R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"zelk-mcp","version":"0.1.0"}}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {"not JSON", "hello",
       R"({"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"cut JSON", R"({"jsonrpc":"2.0","id":2,"method":)", parse_error},
      {"JSON with trailing text", R"({"jsonrpc":"2.0","id":3,"method":"ping"} x)", parse_error},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffing\"}", parse_error},
      {"empty line", "", ""},
      {"blank line with CR", " \t\r", ""},
      {"CRLF line", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\r",
       R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {"a scalar", "42",
       R"({"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"a batch", R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"no method", R"({"jsonrpc":"2.0","id":6})",
       R"({"error":{"code":-32600,"message":"Invalid Request: no method"},"id":6,"jsonrpc":"2.0"})"},
      {"no jsonrpc", R"({"id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":7,"jsonrpc":"2.0"})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":8,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":8,"jsonrpc":"2.0"})"},
      {"method a number", R"({"jsonrpc":"2.0","id":9,"method":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":9,"jsonrpc":"2.0"})"},
      {"id an object", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {"params a string", R"({"jsonrpc":"2.0","id":10,"method":"ping","params":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"},"id":10,"jsonrpc":"2.0"})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":11,"jsonrpc":"2.0"})"},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
       ""},
      {"cancelling what is not in flight",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
      {"an answer from the host", R"({"jsonrpc":"2.0","id":12,"result":{}})", ""},
      {"unknown tool", call_line(13, "nosuch_tool", "{}"),
       R"({"error":{"code":-32602,"message":"Unknown tool: nosuch_tool"},"id":13,"jsonrpc":"2.0"})"},
      {"the ping service is no tool", call_line(14, "ping_ping", "{}"),
       R"({"error":{"code":-32602,"message":"Unknown tool: ping_ping"},"id":14,"jsonrpc":"2.0"})"},
      {"tool name missing", R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"Invalid params: name must be a string"},"id":15,"jsonrpc":"2.0"})"},
      {"arguments an array", call_line(16, "exa_search", "[]"),
       R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":16,"jsonrpc":"2.0"})"},
  };
  // Each case is followed by a ping: its answer must be the next line when the case has none.
  int sync = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge.send(c.in);
    const std::string ping_id = "sync-" + std::to_string(++sync);
    bridge.send(R"({"jsonrpc":"2.0","id":")" + ping_id + R"(","method":"ping"})");
    if (c.out == parse_error) {
      // The reader's own description follows the prefix.
      std::string l = bridge.line().value_or("");
      EXPECT_TRUE(l.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )") &&
                  l.ends_with(R"("},"id":null,"jsonrpc":"2.0"})"))
          << l;
    } else if (!c.out.empty()) {
      EXPECT_EQ(bridge.line(), c.out);
    }
    EXPECT_EQ(bridge.line(), R"({"id":")" + ping_id + R"(","jsonrpc":"2.0","result":{}})");
  }
  // A last line without its line feed is still read; then end of input ends the bridge.
  bridge.send_raw(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  bridge.close_input();
  EXPECT_EQ(bridge.line(), R"({"id":"last","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(bridge.line(), std::nullopt);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(McpStdio, UnreachableBrokerIsAToolErrorNamingTheSocket) {
  TempDir empty;
  Bridge bridge(empty.path());
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(bridge.line(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  bridge.send(call_line(2, "exa_search", R"({"query":"q"})"));
  json::Value answer = bridge.message();
  const json::Value* result = answer.find("result");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("isError"), json::Value(true));
  const std::string text = *result->find("content")->as_array().at(0).find_string("text");
  EXPECT_NE(text.find(empty.path() + "/zelk_broker_exa/rpc.sock"), std::string::npos) << text;
  EXPECT_NE(text.find("not running or not reachable"), std::string::npos) << text;
}

// ---- through the real server --------------------------------------------------------------

class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    exa_.on("/search",
            Answer::json(200, R"({"results":[{"url":"https://a/","title":"A","score":1}]})"));
    exa_.on("/contents", Answer::json(200, R"({"results":[]})").delayed(300ms));
    serper_.on("/search", Answer::json(200, R"({"organic":[]})").delayed(60s));
  }
  std::vector<Mocked> brokers() const { return {{"exa", &exa_}, {"serper", &serper_}}; }
  Env env(std::string dir = {}) const {
    Env e;
    if (!dir.empty()) e.emplace_back("ZELK_SOCKET_DIR", dir);
    return e;
  }
  MockProvider exa_;
  MockProvider serper_;
};

TEST_F(McpServer, ListsTheToolsOfEveryBrokerFromItsDocument) {
  MockServer server(brokers(), env());
  Bridge bridge(server.socket_dir());
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  json::Value answer = bridge.message();
  std::vector<std::string> names;
  for (const auto& t : answer.find("result")->find("tools")->as_array()) {
    names.push_back(*t.find_string("name"));
    EXPECT_EQ(*t.find("outputSchema")->find_string("type"), "object") << names.back();
  }
  // One tool per method of every registered provider, in the registry's lines and then each
  // method table's order, its name the method's with '_' for '.'.
  std::vector<std::string> every_method;
  for (std::string_view name : zelk::provider_names)
    for (const zelk::broker::Provider* provider : zelk::broker::registered_providers()) {
      if (provider->info.name != "zelk_broker_" + std::string(name)) continue;
      for (const zelk::broker::Method& method : provider->methods) {
        every_method.emplace_back(method.name);
        std::replace(every_method.back().begin(), every_method.back().end(), '.', '_');
      }
    }
  EXPECT_EQ(names, every_method);

  Bridge some(server.socket_dir(), {"--services", "scrapfly,exa"});
  some.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  names.clear();
  json::Value listed = some.message();
  for (const auto& t : listed.find("result")->find("tools")->as_array())
    names.push_back(*t.find_string("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"scrapfly_scrape", "exa_search", "exa_get_content"}));
  some.send(call_line(2, "serper_search", R"({"query":"q"})"));
  EXPECT_EQ(
      some.line(),
      R"({"error":{"code":-32602,"message":"Unknown tool: serper_search"},"id":2,"jsonrpc":"2.0"})");
  some.send(call_line(3, "exa_nosuch", "{}"));
  EXPECT_EQ(
      some.line(),
      R"({"error":{"code":-32602,"message":"Unknown tool: exa_nosuch"},"id":3,"jsonrpc":"2.0"})");
}

TEST_F(McpServer, ResultsAndBrokerErrors) {
  MockServer server(brokers(), env());
  Bridge bridge(server.socket_dir());
  bridge.send(call_line(1, "exa_search", R"({"query":"q","num_results":1})"));
  const std::string structured = R"({"results":[{"score":1.0,"title":"A","url":"https://a/"}]})";
  EXPECT_EQ(bridge.line(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" +
                               json::write(json::Value(structured)) +
                               R"(,"type":"text"}],"isError":false,"structuredContent":)" +
                               structured + "}}");
  // The broker's failures reach the model as tool errors with the broker's message.
  for (auto [tool, arguments, message] :
       std::vector<std::tuple<const char*, const char*, const char*>>{
           {"serpapi_search", R"({"query":"q"})", "SERPAPI_API_KEYS environment variable not set"},
           {"exa_search", "{}", "Missing required parameter: 'query'"},
           {"exa_get_content", R"({"urls":[]})", "'urls' must be a non-empty array of strings"}}) {
    SCOPED_TRACE(tool);
    bridge.send(call_line(2, tool, arguments));
    json::Value answer = parse(
        R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":true}})");
    answer.as_object().find("result")->as_object().find("content")->as_array()[0].as_object().set(
        "text", message);
    EXPECT_EQ(bridge.line(), json::write(answer));
  }
  EXPECT_EQ(exa_.requests().size(), 1u) << "no provider call for a refused request";
}

TEST_F(McpServer, CallsRunConcurrentlyAndCancellingOneAbandonsItsProviderCall) {
  MockServer server(brokers(), env());
  Bridge bridge(server.socket_dir());
  bridge.send(call_line(1, "serper_search", R"({"query":"slow"})"));
  ASSERT_TRUE(serper_.wait_requests(1, 30s));
  // A later call is answered while the first still waits on its provider.
  bridge.send(call_line(2, "exa_search", R"({"query":"q"})"));
  json::Value second = bridge.message();
  EXPECT_EQ(*second.find("id"), json::Value(2));
  EXPECT_EQ(*second.find("result")->find("isError"), json::Value(false));

  bridge.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  EXPECT_TRUE(serper_.wait_abandoned(1, 30s)) << "the provider call outlived the cancellation";
  // The cancelled request gets no answer, ever: end of input finds nothing left to say.
  bridge.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(bridge.line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  bridge.close_input();
  EXPECT_EQ(bridge.line(), std::nullopt);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST_F(McpServer, EndOfInputWaitsForCallsInFlight) {
  MockServer server(brokers(), env());
  Bridge bridge(server.socket_dir());
  bridge.send(
      call_line(7, "exa_get_content", R"({"urls":["https://a/"]})"));  // answered after 300 ms
  bridge.close_input();
  json::Value answer = bridge.message();
  EXPECT_EQ(*answer.find("id"), json::Value(7));
  EXPECT_EQ(json::write(*answer.find("result")->find("structuredContent")), R"({"results":[]})");
  EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST_F(McpServer, ABrokerRestartIsSurvived) {
  TempDir dir;
  const std::string sockets = dir.path() + "/s";
  Bridge bridge(sockets);
  {
    MockServer server(brokers(), env(sockets));
    bridge.send(call_line(1, "exa_search", R"({"query":"q"})"));
    EXPECT_EQ(*bridge.message().find("result")->find("isError"), json::Value(false));
  }
  // The kept connection died with the first server; the call goes out on a new one.
  MockServer again(brokers(), env(sockets));
  bridge.send(call_line(2, "exa_search", R"({"query":"q"})"));
  EXPECT_EQ(*bridge.message().find("result")->find("isError"), json::Value(false));
  EXPECT_EQ(exa_.requests().size(), 2u);
}

// ---- answers as a broker may write them -----------------------------------------------------

// The exa broker's socket played by the test: rpc.discover gets a document with a search (an
// object result) and a count (an integer result, so wrapped), every other request the body
// last given to answer_with(); one connection at a time, kept open.
class StandInBroker {
 public:
  explicit StandInBroker(const std::string& socket_dir)
      : path_(socket_dir + "/zelk_broker_exa/rpc.sock") {
    ::mkdir(socket_dir.c_str(), 0700);
    ::mkdir((socket_dir + "/zelk_broker_exa").c_str(), 0700);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (path_.size() >= sizeof addr.sun_path ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInBroker() {
    stopping_ = true;
    int fd = connect_unix(path_);  // wakes the accept
    if (fd >= 0) ::close(fd);
    thread_.join();
    ::close(listener_);
  }
  StandInBroker(const StandInBroker&) = delete;
  StandInBroker& operator=(const StandInBroker&) = delete;

  void answer_with(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
  }

 private:
  static constexpr const char* document = R"({"methods":[
    {"name":"exa.search","params":[{"name":"query","schema":{"type":"string"}}],
     "result":{"name":"result","schema":{"type":"object"}}},
    {"name":"exa.count","params":[],"result":{"name":"result","schema":{"type":"integer"}}}]})";

  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      std::string buffer;
      while (std::optional<std::string> request = read_request(fd, buffer)) {
        std::string body;
        if (request->find(R"("method":"rpc.discover")") != std::string::npos) {
          body = std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + document + "}";
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          body = body_;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
      }
      ::close(fd);
    }
  }

  // The body of the next request on fd; nullopt once the bridge hangs up.
  static std::optional<std::string> read_request(int fd, std::string& buffer) {
    for (;;) {
      std::size_t head = buffer.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t field = buffer.find("Content-Length: ");
        if (field == std::string::npos || field > head) return std::nullopt;
        std::size_t total = head + 4 + std::stoul(buffer.substr(field + 16));
        if (buffer.size() >= total) {
          std::string body = buffer.substr(head + 4, total - head - 4);
          buffer.erase(0, total);
          return body;
        }
      }
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string body_;
  std::thread thread_;
};

// The line the bridge answers a tools/call with when the broker's body is `envelope`, made from
// the parsed answer: the result (wrapped in {"result": ...} for a tool whose result is not an
// object, or when it is no object) as structured content and as its text; the broker's error
// message, or what is wrong with the answer, as a tool error.
std::string line_for(int id, std::string_view envelope, bool wrapped) {
  json::Object result;
  auto parsed = json::parse(envelope);
  const json::Value* error = parsed && parsed->is_object() ? parsed->find("error") : nullptr;
  const json::Value* value = parsed && parsed->is_object() ? parsed->find("result") : nullptr;
  if (!error && value) {
    json::Value structured = *value;
    if (wrapped || !value->is_object()) {
      json::Object w;
      w.set("result", *value);
      structured = json::Value(std::move(w));
    }
    json::Object text;
    text.set("text", json::write(structured));
    text.set("type", "text");
    result.set("content", json::Array{json::Value(std::move(text))});
    result.set("isError", false);
    result.set("structuredContent", std::move(structured));
  } else {
    std::string message = !parsed || !parsed->is_object()
                              ? "exa broker sent an answer that is not JSON"
                          : error ? *error->find_string("message")
                                  : "exa broker answered without a result";
    json::Object text;
    text.set("text", message);
    text.set("type", "text");
    result.set("content", json::Array{json::Value(std::move(text))});
    result.set("isError", true);
  }
  json::Object line;
  line.set("id", id);
  line.set("jsonrpc", "2.0");
  line.set("result", std::move(result));
  return json::write(line);
}

TEST(McpAnswers, EveryNotationOfTheBrokerGivesTheLineOfItsParsedAnswer) {
  TempDir dir;
  StandInBroker broker(dir.path() + "/s");
  Bridge bridge(dir.path() + "/s", {"--services", "exa"});
  const std::string long_text(200000, 'y');
  const std::vector<std::string> results = {
      // as the broker writes them
      R"({"results":[{"score":0.99,"title":"A \"quoted\" \\ title","url":"https://a/"}]})",
      R"({"n":-0.0,"big":18446744073709551615,"small":-9223372036854775808,"x":1e+16})",
      "{\"t\":\"caf\xc3\xa9 \\u0000\\u001f\\n \xf0\x9f\x98\x80\x7f\"}",
      R"({"long":")" + long_text + R"("})",
      R"({})",
      R"([1,"two",null])",
      R"("text")",
      "null",
      // as a broker might also write them
      R"({ "b" : 1, "a" : [ 1 , 2 ] })",
      R"({"a":1.50,"b":-0,"c":1E+16,"d":0.000001,"e":1e-400,"f":0.30000000000000004})",
      R"({"a":"caf\u00e9 \ud83d\ude00 \/ \u000A \u001F"})",
      R"({"a":1,"a":2})",
      R"({"a\u0062":1})",
      R"({"a":12345678901234567890123})",
  };
  std::vector<std::string> envelopes;
  for (const std::string& r : results)
    envelopes.push_back(R"({"id":1,"jsonrpc":"2.0","result":)" + r + "}");
  envelopes.push_back("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":1}}\n");
  envelopes.push_back(R"({"jsonrpc":"2.0","result":{"a":1},"id":1})");
  envelopes.push_back(R"({"error":{"code":-32602,"message":"bad"},"id":1,"jsonrpc":"2.0"})");
  envelopes.push_back(
      R"({"error":{"code":1,"message":"both"},"id":1,"jsonrpc":"2.0","result":{}})");
  envelopes.push_back(R"({"id":1,"jsonrpc":"2.0"})");
  envelopes.push_back(R"({"id":1,"jsonrpc":"2.0","result":1e400})");
  envelopes.push_back(R"({"id":1,"jsonrpc":"2.0","result":"\xff"})");
  envelopes.push_back(R"([{"result":1}])");
  int id = 0;
  for (const std::string& envelope : envelopes) {
    SCOPED_TRACE(envelope.substr(0, 100));
    broker.answer_with(envelope);
    bridge.send(call_line(++id, "exa_search", R"({"query":"q"})"));
    EXPECT_EQ(bridge.line(), line_for(id, envelope, false));
    bridge.send(call_line(++id, "exa_count", "{}"));
    EXPECT_EQ(bridge.line(), line_for(id, envelope, true));
  }
}

}  // namespace
