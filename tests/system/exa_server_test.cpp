// The exa broker through the server binary: compact envelopes, one provider connection shared by
// the calls of every loop, calls one after another and pipelined on one connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/method_samples.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

// The exa methods' sample exchanges, for the tests over every broker method.
[[maybe_unused]] const bool samples_added = add_method_samples({
    {"exa.search",
     {R"({"query":"q"})", R"({"num_results":3})", "Missing required parameter: 'query'", "/search",
      "application/json", R"({"results":[{"url":"https://a/","title":"A","score":1}]})",
      R"({"results":[{"score":1.0,"title":"A","url":"https://a/"}]})"}},
    {"exa.get_content",
     {R"({"urls":["https://a/"]})", R"({"url":"https://a/"})",
      "Missing required parameter: 'urls' (array)", "/contents", "application/json",
      R"({"results":[{"url":"https://a/","title":"A","text":"T"}]})",
      R"({"results":[{"text":"T","title":"A","url":"https://a/"}]})"}},
});

// The real binary pointed at the mock provider.
class ExaServer : public ::testing::Test {
 protected:
  std::vector<Mocked> brokers() const { return {{"exa", &mock_, "wire-key"}}; }
  MockProvider mock_;
};

TEST_F(ExaServer, AnswersWithCompactEnvelopes) {
  mock_.on("/search",
           Answer::json(200, R"({"results":[{"url":"https://a/","title":"A","score":1}]})"));
  mock_.on("/contents", Answer::of(502, "bad gateway"));
  MockServer server(brokers());
  const std::string socket = server.socket("exa");
  EXPECT_EQ(
      rpc(socket, R"({"jsonrpc":"2.0","id":7,"method":"exa.search","params":{"query":"q"}})"),
      R"({"id":7,"jsonrpc":"2.0","result":{"results":[{"score":1.0,"title":"A","url":"https://a/"}]}})");
  EXPECT_EQ(
      rpc(socket,
          R"({"jsonrpc":"2.0","id":"c","method":"exa.get_content","params":{"urls":["u"]}})"),
      R"({"error":{"code":-32603,"message":"API error: 502 Bad Gateway - bad gateway"},"id":"c","jsonrpc":"2.0"})");
  EXPECT_EQ(
      rpc(socket, R"({"jsonrpc":"2.0","id":1,"method":"exa.get_content","params":{"urls":[]}})"),
      R"({"error":{"code":-32602,"message":"'urls' must be a non-empty array of strings"},"id":1,"jsonrpc":"2.0"})");
  auto seen = mock_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-api-key"), "wire-key");
  EXPECT_EQ(seen[0].body, R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})");
  EXPECT_EQ(seen[1].body, R"({"ids":["u"],"text":true})");
}

// Connections are spread over the server's loops, and the service has one client for all of
// them: calls one after another, each on a new connection, share one TLS connection.
TEST_F(ExaServer, CallsOnNewConnectionsShareOneProviderConnection) {
  mock_.on("/search", Answer::json(200, R"({"results":[]})"));
  MockServer server(brokers());
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(rpc(server.socket("exa"), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                            R"(,"method":"exa.search","params":{"query":"q"}})"),
              R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"results":[]}})");
  }
  auto seen = mock_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(mock_.connections(), 1u);
}

// The envelope of an empty list of results, for the call `id`.
std::string no_results(std::string_view id) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"results":[]}})";
}

// A raw exa.search request with the given id, `extra_headers` ("name: value\r\n" lines) in
// its head.
std::string search_request(std::string_view id, std::string_view extra_headers = {}) {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                     R"(,"method":"exa.search","params":{"query":"q"}})";
  return "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" +
         std::string(extra_headers) + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A connection gives its head parser and read buffer back while a call waits, and takes them
// anew for the next request: calls one after another on one connection, the middle one with a
// head larger than the parser's arena, are each answered.
TEST_F(ExaServer, CallsOneAfterAnotherOnOneConnectionAreEachAnswered) {
  mock_.on("/search", Answer::json(200, R"({"results":[]})").delayed(20ms));
  MockServer server(brokers());
  int fd = connect_unix(server.socket("exa"));
  ASSERT_GE(fd, 0);
  std::string buffer;
  for (int id = 1; id <= 3; ++id) {
    std::string extra;
    if (id == 2)
      for (int i = 0; i < 40; ++i)
        extra += "x-filler-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    ASSERT_TRUE(send_all(fd, search_request(std::to_string(id), extra)));
    auto answer = read_response(fd, buffer);
    ASSERT_TRUE(answer) << "answer " << id;
    EXPECT_EQ(answer->body, no_results(std::to_string(id)));
  }
  ::close(fd);
  EXPECT_EQ(mock_.requests().size(), 3u);
}

// A request sent behind one still waiting on the provider is no hang-up: both are answered, in
// order, on the same connection.
TEST_F(ExaServer, PipelinedRequestBehindAWaitingCallIsAnsweredInOrder) {
  mock_.on("/search", Answer::json(200, R"({"results":[]})").delayed(200ms));
  MockServer server(brokers());
  int fd = connect_unix(server.socket("exa"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, search_request("1") + search_request("2")));
  std::string buffer;
  for (std::string_view id : {"1", "2"}) {
    auto answer = read_response(fd, buffer);
    ASSERT_TRUE(answer) << "answer " << id;
    EXPECT_EQ(answer->body, no_results(id));
  }
  ::close(fd);
  EXPECT_EQ(mock_.requests().size(), 2u);
}

}  // namespace
