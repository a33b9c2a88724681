// The server as its clients see it: sockets, routing, refusals, envelopes, start and failure.
#include "support/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const char* const all_services[] = {"serpapi", "serper", "exa", "scraperapi", "scrapfly", "ping"};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* ServerTest::server_ = nullptr;

TEST_F(ServerTest, RoutingAnswersEveryPathAndMethodOnEverySocket) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // nullptr: no allow header
  };
  const Case cases[] = {
      {"GET", "/rpc", 405, "POST"},
      {"PUT", "/rpc", 405, "POST"},
      {"POST", "/health", 405, "GET,HEAD"},
      {"DELETE", "/openrpc.json", 405, "GET,HEAD"},
      {"POST", "/.well-known/zelkservice.json", 405, "GET,HEAD"},
      {"GET", "/nowhere", 404, nullptr},
      {"POST", "/nowhere", 404, nullptr},
      {"GET", "/health/", 404, nullptr},
      {"GET", "/HEALTH", 404, nullptr},
      {"POST", "/rpc/", 404, nullptr},
      {"GET", "/health?x=1", 200, nullptr},
  };
  for (const char* service : all_services) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(service) + " " + c.method + " " + c.target);
      auto r = http_request(server_->socket(service), c.method, c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
      if (c.status != 200) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("content-length"), "0");
      }
      EXPECT_TRUE(r.header("date").has_value());
    }
  }
}

TEST_F(ServerTest, HeaderNamesAreLowerCase) {
  auto r = http_request(server_->socket("ping"), "GET", "/health");
  ASSERT_EQ(r.status, 200);
  for (auto& [name, value] : r.headers) {
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(name, lower);
  }
}

TEST_F(ServerTest, HeadAnswersTheGetHeadWithoutBody) {
  for (const char* target : {"/health", "/openrpc.json", "/.well-known/zelkservice.json"}) {
    SCOPED_TRACE(target);
    auto get = http_request(server_->socket("exa"), "GET", target);
    int fd = connect_unix(server_->socket("exa"));
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("HEAD ") + target +
                     " HTTP/1.1\r\nhost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n");
    std::string buffer;
    auto head = read_response(fd, buffer, /*no_body=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, get.status);
    EXPECT_EQ(head->header("content-type"), get.header("content-type"));
    EXPECT_EQ(head->header("content-length"), std::to_string(get.body.size()));
    // The next answer follows directly: HEAD sent no body bytes.
    auto next = read_response(fd, buffer);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
    ::close(fd);
  }
}

TEST_F(ServerTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  int fd = connect_unix(server_->socket("ping"));
  ASSERT_GE(fd, 0);
  std::string a = R"({"id":1,"method":"first"})", b = R"({"id":2,"method":"second"})";
  auto post = [](const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  send_all(fd, post(a) + post(b) + "GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n");
  std::string buffer;
  auto r1 = read_response(fd, buffer), r2 = read_response(fd, buffer),
       r3 = read_response(fd, buffer);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_THAT(r1->body, HasSubstr("Method not found: first"));
  EXPECT_THAT(r2->body, HasSubstr("Method not found: second"));
  EXPECT_EQ(r3->status, 404);
  ::close(fd);
}

TEST_F(ServerTest, ClientThatEndsItsSendingSideGetsNoAnswer) {
  for (const char* request : {"POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: "
                              "application/json\r\ncontent-length: 22\r\n\r\n"
                              "{\"method\":\"ping.ping\"}",
                              "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"}) {
    SCOPED_TRACE(request);
    // The end of the client's stream would race with a fast answer (the test thread may be
    // descheduled between send and shutdown), so the server is held stopped until both the
    // request and the end of the stream are waiting for it.
    int fd = connect_unix(server_->socket("ping"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(stop_process(server_->pid()));
    send_all(fd, request);
    ::shutdown(fd, SHUT_WR);
    ::kill(server_->pid(), SIGCONT);
    EXPECT_EQ(read_until_close(fd, std::chrono::seconds(10)), "");
    ::close(fd);
  }
}

TEST_F(ServerTest, UnreadBodiesDoNotDesynchroniseTheConnection) {
  int fd = connect_unix(server_->socket("ping"));
  ASSERT_GE(fd, 0);
  std::string body(5000, 'x');
  send_all(fd, "GET /health HTTP/1.1\r\nhost: x\r\ncontent-length: 5000\r\n\r\n" + body +
                   "POST /nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 5000\r\n\r\n" + body +
                   "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\ncontent-length: "
                   "5000\r\n\r\n" +
                   body + "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  std::string buffer;
  int expected[] = {200, 404, 415, 200};
  for (int status : expected) {
    auto r = read_response(fd, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  ::close(fd);
}

TEST_F(ServerTest, RefusalsAreExactPlainText) {
  struct Case {
    const char* name;
    std::optional<std::string_view> content_type;
    std::string body;
    int status;
    std::string text;
  };
  const std::string need_json = "Expected request with `Content-Type: application/json`";
  const Case cases[] = {
      {"no content type", std::nullopt, R"({"method":"x"})", 415, need_json},
      {"text/plain", "text/plain", R"({"method":"x"})", 415, need_json},
      {"json with suffix letters", "application/jsonx", R"({"method":"x"})", 415, need_json},
      {"not application", "text/json", R"({"method":"x"})", 415, need_json},
      {"empty body", "application/json", "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"empty object", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `method` at line 1 "
       "column 2"},
      {"method number", "application/json", R"({"method":5})", 422,
       "Failed to deserialize the JSON body into the target type: method: invalid type: integer "
       "`5`, expected a string at line 1 column 11"},
      {"jsonrpc number", "application/json", R"({"jsonrpc":2,"method":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: jsonrpc: invalid type: integer "
       "`2`, expected a string at line 1 column 12"},
      {"batch", "application/json", R"([{"jsonrpc":"2.0","method":"x"}])", 422,
       "Failed to deserialize the JSON body into the target type: [0]: invalid type: map, expected "
       "a string at line 1 column 1"},
      {"five elements", "application/json", R"(["2.0",1,"m",{},5])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"method minus zero", "application/json", R"({"method":-0})", 422,
       "Failed to deserialize the JSON body into the target type: method: invalid type: integer "
       "`0`, expected a string at line 1 column 12"},
      {"string body", "application/json", R"("\"")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"\"\", "
       "expected struct RpcRequest at line 1 column 4"},
      {"unknown member not UTF-8", "application/json", "{\"method\":\"m\",\"extra\":\"\xE9\"}", 400,
       "Failed to parse the request body as JSON: extra: invalid unicode code point at line 1 "
       "column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_request(server_->socket("ping"), "POST", "/rpc", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.text);
  }
}

TEST_F(ServerTest, JsonContentTypesAccepted) {
  for (const char* ct : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                         "application/vnd.api+json", "Application/Problem+JSON;q=1"}) {
    SCOPED_TRACE(ct);
    auto r = http_request(server_->socket("ping"), "POST", "/rpc", R"({"method":"nope"})", ct);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  const std::size_t limit = 2 * 1024 * 1024;
  std::string prefix = R"({"method":"x","pad":")", suffix = "\"}";
  std::string exact = prefix + std::string(limit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), limit);
  auto ok = http_post(server_->socket("ping"), "/rpc", exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"error":{"code":-32601,"message":"Method not found: x"},"id":null,"jsonrpc":"2.0"})");

  std::string over = prefix + std::string(limit + 1 - prefix.size() - suffix.size(), 'a') + suffix;
  auto refused = http_post(server_->socket("ping"), "/rpc", over);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServerTest, ChunkedBodiesAreRead) {
  int fd = connect_unix(server_->socket("ping"));
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
           "transfer-encoding: "
           "chunked\r\n\r\n7\r\n{\"id\":7\r\nd\r\n,\"method\":\"c\"\r\n1\r\n}\r\n0\r\n\r\n");
  std::string buffer;
  auto r = read_response(fd, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"error":{"code":-32601,"message":"Method not found: c"},"id":7,"jsonrpc":"2.0"})");
  ::close(fd);
}

TEST_F(ServerTest, RequestsArrivingInPiecesAreServed) {
  const std::string body = R"({"id":3,"method":"ping.ping","params":{"message":"in pieces"}})";
  const std::string request =
      "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::size_t head_end = request.size() - body.size();
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // offsets where the client pauses
  };
  const Case cases[] = {
      {"head cut inside a header line", {20}},
      {"head cut between CR and LF", {head_end - 1}},
      {"body after the head", {head_end}},
      {"body cut in the middle", {head_end + 10}},
      {"every few bytes", {5, 17, 40, 63, head_end - 2, head_end + 1, request.size() - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_unix(server_->socket("ping"));
    ASSERT_GE(fd, 0);
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      ASSERT_TRUE(send_all(fd, std::string_view(request).substr(from, cut - from)));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(send_all(fd, std::string_view(request).substr(from)));
    std::string buffer;
    auto r = read_response(fd, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, StartsWith(R"({"id":3,"jsonrpc":"2.0","result":{"message":"in pieces",)"));
    ::close(fd);
  }
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  const std::string body = R"({"id":4,"method":"nope"})";
  int fd = connect_unix(server_->socket("ping"));
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nexpect: "
           "100-continue\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) interim += c;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, body);
  std::string buffer;
  auto r = read_response(fd, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->body,
      R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":4,"jsonrpc":"2.0"})");
  ::close(fd);
}

TEST_F(ServerTest, EnvelopeEchoesIdAndOrdersMembers) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"method":"m"})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"m","jsonrpc":"1.0"})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":"a\u0001b","method":"m","jsonrpc":""})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":"a\u0001b","jsonrpc":"2.0"})"},
      {R"({"id":{"z":1,"a":[1.5,true,null]},"method":"m"})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":{"a":[1.5,true,null],"z":1},"jsonrpc":"2.0"})"},
      {R"({"id":18446744073709551615,"method":""})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":18446744073709551615,"jsonrpc":"2.0"})"},
      {R"({"id":-9223372036854775808,"method":"M"})",
       R"({"error":{"code":-32601,"message":"Method not found: M"},"id":-9223372036854775808,"jsonrpc":"2.0"})"},
      {R"({"id":1e16,"method":"m"})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":1e+16,"jsonrpc":"2.0"})"},
      {R"(["2.0",3,"m"])",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"m","Method":5} trailing garbage)",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":null,"jsonrpc":"2.0"})"},
      // -0 is the integer 0; with a fraction it stays a floating-point zero.
      {R"({"method":"m","id":-0})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":0,"jsonrpc":"2.0"})"},
      {R"({"method":"m","id":[-0,-0.0,-0e1]})",
       R"({"error":{"code":-32601,"message":"Method not found: m"},"id":[0,-0.0,-0.0],"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rpc(server_->socket("serper"), c.request), c.answer);
  }
}

TEST_F(ServerTest, ManyConnectionsAtOnceAreAllServed) {
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_unix(server_->socket("ping"));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int fd : fds) send_all(fd, "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  for (int fd : fds) {
    std::string buffer;
    auto r = read_response(fd, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ::close(fd);
  }
}

TEST_F(ServerTest, MalformedRequestsGetAnHttpErrorAndTheServerKeepsServing) {
  const std::string garbage[] = {
      "\x16\x03\x01\x02\x00garbage\r\n\r\n", "GET / HTTP/9.9\r\n\r\n",
      "GET /health HTTP/1.1\r\nbad header line\r\n\r\n",
      "GET /health HTTP/1.1\r\nx: " + std::string(200000, 'a') + "\r\n\r\n"};
  for (const auto& g : garbage) {
    int fd = connect_unix(server_->socket("ping"));
    ASSERT_GE(fd, 0);
    send_all(fd, g);
    std::string answer = read_until_close(fd, std::chrono::seconds(10));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 4"));
    ::close(fd);
  }
  EXPECT_EQ(http_request(server_->socket("ping"), "GET", "/health").status, 200);
}

TEST_F(ServerTest, TransferEncodingOtherThanChunkedIsRefusedAndTheConnectionClosed) {
  // Each head is followed, in the same write, by bytes that read as a second request: a server
  // that took the first body as empty would answer that smuggled request.
  const std::string smuggled =
      "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 34\r\n\r\n"
      R"({"id":7,"method":"ping.ping"}    )";
  const char* const codings[] = {
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: foo\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: \r\n",
  };
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    for (const char* target : {"/rpc", "/health"}) {
      int fd = connect_unix(server_->socket("ping"));
      ASSERT_GE(fd, 0);
      std::string first = std::string(target == std::string("/rpc") ? "POST" : "GET") + " " +
                          target + " HTTP/1.1\r\nContent-Type: application/json\r\n" + coding +
                          "\r\n";
      send_all(fd, first + smuggled);
      std::string answer = read_until_close(fd, std::chrono::seconds(10));
      ::close(fd);
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
      EXPECT_THAT(answer, HasSubstr("connection: close\r\n"));
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
      EXPECT_THAT(answer, Not(HasSubstr("ping.ping")));
    }
  }
  // "chunked" alone, in any case, is read as before.
  int fd = connect_unix(server_->socket("ping"));
  ASSERT_GE(fd, 0);
  send_all(fd,
           "POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
           "20\r\n{\"id\":1,\"method\":\"rpc.discover\"}\r\n0\r\n\r\n");
  EXPECT_THAT(read_until_close(fd, std::chrono::seconds(10)), StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
}

// A head with two different Content-Lengths leaves the body's end unknown: whichever length
// were taken, the bytes past it would be read as another request. It gets a bare 400 and the
// connection is closed, nothing behind it answered, whether the request comes in one write
// (its head read in place) or in pieces (read by Beast's parser).
TEST_F(ServerTest, DifferingContentLengthsAreRefusedAndTheConnectionClosed) {
  const std::string call = R"({"id":7,"method":"ping.ping"})";
  const std::string smuggled = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  const std::string body = call + smuggled;
  const std::string just_the_call = std::to_string(call.size()), all = std::to_string(body.size());
  struct Case {
    const char* name;
    std::string head;
  };
  const std::string post = "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n";
  const Case cases[] = {
      {"the call's length, then the call's and the request's behind it",
       post + "content-length: " + just_the_call + "\r\ncontent-length: " + all + "\r\n\r\n"},
      {"the longer length first",
       post + "content-length: " + all + "\r\ncontent-length: " + just_the_call + "\r\n\r\n"},
      {"zero, then the call's length",
       post + "content-length: 0\r\ncontent-length: " + just_the_call + "\r\n\r\n"},
      {"names in other cases, a field between them", post + "Content-Length: " + just_the_call +
                                                         "\r\nx-a: b\r\nCONTENT-LENGTH: " + all +
                                                         "\r\n\r\n"},
      {"on a route that takes no body", "GET /health HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                            just_the_call + "\r\ncontent-length: 0\r\n\r\n"},
  };
  static const std::regex refused(
      "HTTP/1\\.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n"
      "date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n\r\n");
  for (const Case& c : cases) {
    const std::string request = c.head + body;
    // In pieces: the head cut between its two lengths, and the body sent after the head.
    std::string lower = c.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::size_t second = lower.find("content-length", lower.find("content-length") + 1);
    ASSERT_NE(second, std::string::npos);
    const struct {
      const char* how;
      std::vector<std::size_t> cuts;  // offsets where the client pauses
    } deliveries[] = {{"in one write", {}}, {"in pieces", {second, c.head.size()}}};
    for (const auto& d : deliveries) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.how);
      int fd = connect_unix(server_->socket("ping"));
      ASSERT_GE(fd, 0);
      std::size_t from = 0;
      for (std::size_t cut : d.cuts) {
        // The server may have refused the request and closed already: a failed send is fine.
        send_all(fd, std::string_view(request).substr(from, cut - from));
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      send_all(fd, std::string_view(request).substr(from));
      const std::string answer = read_until_close(fd, std::chrono::seconds(10));
      ::close(fd);
      EXPECT_TRUE(std::regex_match(answer, refused)) << answer;
    }
  }
  EXPECT_EQ(http_request(server_->socket("ping"), "GET", "/health").status, 200);
}

// Start-up and failure behaviour, each with its own process.

TEST(ServerStartTest, LogLinesFollowTheFilter) {
  {
    ServerProcess quiet;
    EXPECT_EQ(quiet.stdout_text(), "");
  }
  ServerProcess loud({{"LOG_FILTER", "info"}, {"NO_COLOR", "1"}});
  std::string out;
  for (int i = 0; i < 200 && std::count(out.begin(), out.end(), '\n') < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = loud.stdout_text();
  }
  for (const char* s : all_services) {
    std::string name = std::string("zelk_broker_") + s;
    EXPECT_THAT(out, HasSubstr(" INFO zelk_broker_server: " + name + " listening on " +
                               loud.socket(s) + "\n"));
  }
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);

  // An empty NO_COLOR, or one that is not UTF-8, leaves colour on.
  for (const char* no_color : {"", "\xFF"}) {
    SCOPED_TRACE(no_color);
    ServerProcess coloured(
        {{"LOG_FILTER", "zelk_broker_server=info,nonsense=[x"}, {"NO_COLOR", no_color}});
    for (int i = 0; i < 200 && coloured.stdout_text().find('\x1b') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(coloured.stdout_text().find("\x1b["), std::string::npos);
    EXPECT_THAT(coloured.stderr_text(), HasSubstr("nonsense=[x"));
  }
}

TEST(ServerStartTest, ArgumentsAreIgnoredAndStaleSocketsReplaced) {
  TempDir dir;
  std::string base = dir.path() + "/deep/er";
  { ServerProcess first({{"ZELK_SOCKET_DIR", base}}); }  // killed: its socket files stay behind
  ASSERT_TRUE(std::filesystem::exists(base + "/zelk_broker_ping/rpc.sock"));
  ServerProcess second({{"ZELK_SOCKET_DIR", base + "/"}}, true, {"--help", "x"});
  EXPECT_EQ(http_request(second.socket("ping"), "GET", "/health").status, 200);
}

TEST(ServerStartTest, LibcurlIsLinkedAndMappedFromTheStart) {
  // libcurl is an ordinary link dependency: a missing one stops the exec, not a provider call.
  ServerProcess server({{"EXA_API_KEYS", "k"}, {"SERPER_API_KEYS", "k"}});
  EXPECT_EQ(rpc(server.socket("ping"), R"({"id":1,"method":"rpc.discover"})").substr(0, 8),
            R"({"id":1,)");
  std::ifstream maps("/proc/" + std::to_string(server.pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_THAT(text, HasSubstr("libcurl"));
}

TEST(ServerStartTest, FailingFirstListenerEndsTheProcess) {
  TempDir dir;
  // A directory where the serpapi socket belongs makes its bind fail.
  std::filesystem::create_directories(dir.path() + "/zelk_broker_serpapi/rpc.sock/x");
  ServerProcess server({{"ZELK_SOCKET_DIR", dir.path()}}, false);
  auto status = server.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(server.stderr_text(), "Error: Address already in use (os error 98)\n");
}

TEST(ServerStartTest, FailingLaterListenerIsSilent) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/zelk_broker_ping/rpc.sock/x");
  ServerProcess server({{"ZELK_SOCKET_DIR", dir.path()}, {"LOG_FILTER", "warn"}}, false);
  std::string exa = server.socket("exa");
  for (int i = 0; i < 500 && connect_unix(exa) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(http_request(exa, "GET", "/health").status, 200);
  EXPECT_FALSE(server.wait_exit(std::chrono::milliseconds(300)));
  EXPECT_EQ(server.stdout_text(), "");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(ServerStartTest, SocketPathLengthLimit) {
  TempDir dir;
  // "<base>/zelk_broker_serpapi/rpc.sock" of exactly 107 and 108 bytes.
  const std::string tail = "/zelk_broker_serpapi/rpc.sock";
  for (std::size_t total : {107u, 108u}) {
    std::string base = dir.path() + "/";
    base += std::string(total - base.size() - tail.size(), 'd');
    ServerProcess server({{"ZELK_SOCKET_DIR", base}}, false);
    if (total == 107) {
      std::string path = base + tail;
      ASSERT_EQ(path.size(), 107u);
      for (int i = 0; i < 500 && connect_unix(path) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(server.running());
    } else {
      auto status = server.wait_exit(std::chrono::seconds(20));
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 1);
      EXPECT_THAT(server.stderr_text(), StartsWith("Error: "));
    }
  }
}

}  // namespace

namespace {

// Waits until the server's standard output holds `text`.
bool wait_for_output(ServerProcess& server, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    if (server.stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(ServerStartTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheService) {
  // serpapi's listener ending would end the process; exa's would leave exa gone for good.
  for (const char* service : {"exa", "serpapi"}) {
    SCOPED_TRACE(service);
    ServerProcess server({{"NO_COLOR", "1"}}, true, {}, {"prlimit", "--nofile=256:256", "--"});
    std::vector<int> held;
    // Open connections until the server can no longer accept them: a connection it did not
    // accept still connects (it waits in the backlog) but gets no answer.
    for (int i = 0; i < 400; ++i) {
      int fd = connect_unix(server.socket(service));
      if (fd < 0) break;
      held.push_back(fd);
    }
    ASSERT_TRUE(wait_for_output(server, "cannot accept connections"));
    EXPECT_TRUE(server.running());
    for (int fd : held) ::close(fd);
    for (const char* s : all_services) {
      SCOPED_TRACE(s);
      EXPECT_EQ(http_request(server.socket(s), "GET", "/health").status, 200);
    }
    EXPECT_TRUE(server.running());
    std::string out = server.stdout_text();
    std::string line = std::string("ERROR zelk_broker_server: zelk_broker_") + service +
                       " cannot accept connections: Too many open files (os error 24)";
    EXPECT_THAT(out, HasSubstr(line));
    // One line for the episode, however many accepts failed in it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST(ServerStartTest, SocketDirectoryOthersCanWriteToIsRefused) {
  TempDir dir;
  std::string exa_dir = dir.path() + "/zelk_broker_exa";
  ASSERT_EQ(::mkdir(exa_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(exa_dir.c_str(), 0777), 0);
  ServerProcess server({{"ZELK_SOCKET_DIR", dir.path()}}, false);
  auto status = server.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(server.stderr_text(),
              HasSubstr(exa_dir + " can be written by other users (mode 0777)"));
  // Nothing was bound, not even the services before it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/zelk_broker_serpapi/rpc.sock"));

  // With the sticky bit, as /tmp has it, others cannot replace what is in it.
  ASSERT_EQ(::chmod(exa_dir.c_str(), 01777), 0);
  ServerProcess sticky({{"ZELK_SOCKET_DIR", dir.path()}});
  EXPECT_EQ(http_request(sticky.socket("exa"), "GET", "/health").status, 200);
}

TEST(ServerStartTest, SocketDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory another user owns";
  TempDir dir;
  std::string ping_dir = dir.path() + "/zelk_broker_ping";
  ASSERT_EQ(::mkdir(ping_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(ping_dir.c_str(), 4321, 4321), 0);
  ServerProcess server({{"ZELK_SOCKET_DIR", dir.path()}}, false);
  auto status = server.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(server.stderr_text(), HasSubstr(ping_dir + " is owned by uid 4321"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/zelk_broker_serpapi/rpc.sock"));
}

TEST(ServerStartTest, SocketDirectoriesItMakesItselfKeepTheUmaskMode) {
  TempDir dir;
  std::string base = dir.path() + "/fresh";
  mode_t old = ::umask(0);  // inherited by the server
  ServerProcess server({{"ZELK_SOCKET_DIR", base}});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((base + "/zelk_broker_exa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_EQ(http_request(server.socket("exa"), "GET", "/health").status, 200);
}

namespace {

// The log lines of one run: the server pointed at a stand-in exa that answers 429.
class CallLogTest : public ::testing::Test {
 protected:
  std::vector<Mocked> brokers() const { return {{"exa", &mock_, "secret-key-1"}}; }
  Env env(const char* filter) const {
    Env e{{"NO_COLOR", "1"}};
    if (filter) e.emplace_back("LOG_FILTER", filter);
    return e;
  }
  // A few calls of every kind: local, refused parameters, a provider failure, a result.
  void make_calls(ServerProcess& server) {
    rpc(server.socket("ping"), R"({"id":1,"method":"ping.ping","params":{"message":"p-1"}})");
    rpc(server.socket("exa"), R"({"id":2,"method":"exa.search","params":{"qu":"q-2"}})");
    rpc(server.socket("exa"), R"({"id":3,"method":"exa.search","params":{"query":"busy-3"}})");
    rpc(server.socket("exa"), R"({"id":4,"method":"exa.search","params":{"query":"ok-4"}})");
    rpc(server.socket("exa"), "{\"id\":5,\"method\":\"a\\nb\"}");
  }
  MockProvider mock_;
};

TEST_F(CallLogTest, DebugShowsEveryCallAndWarnShowsProviderTrouble) {
  mock_.on("/search", [](const Recorded& r) {
    if (r.body.find("busy-3") != std::string::npos) return Answer::of(429, "slow down");
    return Answer::json(200, R"({"results":[]})");
  });
  MockServer server(brokers(), env("debug"));
  make_calls(server);
  std::string out;
  for (int i = 0; i < 500; ++i) {
    out = server.stdout_text();
    if (out.find("\"a\\nb\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::regex micros(R"(micros=\d+)");
  out = std::regex_replace(out, micros, "micros=N");
  const char* const expected[] = {
      "DEBUG zelk_broker_server: open file limit ",
      "DEBUG zelk_broker_server::rpc: call ended service=zelk_broker_ping method=\"ping.ping\" "
      "outcome=ok micros=N\n",
      "DEBUG zelk_broker_server::rpc: call ended service=zelk_broker_exa method=\"exa.search\" "
      "outcome=-32602 micros=N\n",
      " WARN zelk_broker_server::provider: provider answered 429 service=zelk_broker_exa "
      "status=429\n",
      "DEBUG zelk_broker_server::rpc: call ended service=zelk_broker_exa method=\"exa.search\" "
      "outcome=-32603 provider_status=429 micros=N\n",
      "DEBUG zelk_broker_server::rpc: call ended service=zelk_broker_exa method=\"exa.search\" "
      "outcome=ok provider_status=200 micros=N\n",
      "DEBUG zelk_broker_server::rpc: call ended service=zelk_broker_exa method=\"a\\nb\" "
      "outcome=-32601 micros=N\n",
  };
  for (const char* line : expected) EXPECT_THAT(out, HasSubstr(line));
  // Never the key, the params or the caller's texts.
  for (const char* secret : {"secret-key-1", "p-1", "q-2", "busy-3", "ok-4", "slow down"})
    EXPECT_THAT(out, Not(HasSubstr(secret)));
}

TEST_F(CallLogTest, CancelledCallSaysSo) {
  mock_.on("/search", Answer::json(200, R"({"results":[]})").delayed(30s));
  MockServer server(brokers(), env("zelk_broker_server::rpc=debug"));
  int fd = connect_unix(server.socket("exa"));
  ASSERT_GE(fd, 0);
  std::string body = R"({"id":1,"method":"exa.search","params":{"query":"q"}})";
  send_all(fd, "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(mock_.wait_requests(1));
  ::close(fd);
  ASSERT_TRUE(wait_for_output(server, "outcome=cancelled"));
  EXPECT_THAT(server.stdout_text(),
              HasSubstr("call ended service=zelk_broker_exa method=\"exa.search\" "
                        "outcome=cancelled micros="));
}

TEST_F(CallLogTest, DefaultAndWarnLevelsStayQuietForOrdinaryCalls) {
  mock_.on("/search", [](const Recorded& r) {
    if (r.body.find("busy-3") != std::string::npos) return Answer::of(503, "");
    return Answer::json(200, R"({"results":[]})");
  });
  {
    MockServer quiet(brokers(), env(nullptr));
    make_calls(quiet);
    EXPECT_EQ(quiet.stdout_text(), "");
  }
  MockServer warn(brokers(), env("warn"));
  make_calls(warn);
  ASSERT_TRUE(wait_for_output(warn, "status=503"));
  EXPECT_EQ(warn.stdout_text().find(" WARN zelk_broker_server::provider: provider answered 503 "
                                    "service=zelk_broker_exa status=503\n"),
            warn.stdout_text().find(" WARN"));
  std::string out = warn.stdout_text();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
