// The serpapi and serper brokers through the server binary: their envelopes on the wire and the
// provider requests behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/method_samples.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

using namespace zelk::test;

namespace {

const char* const no_query = "Missing required parameter: 'query'";

// The search methods' sample exchanges, for the tests over every broker method. SerpApi's three
// share one provider path (the engine tells them apart): each reads its own member of the answer.
[[maybe_unused]] const bool samples_added = add_method_samples({
    {"serpapi.search",
     {R"({"query":"q"})", R"({"num_results":3})", no_query, "/search", "application/json",
      R"({"organic_results":[{"title":"T","link":"L","snippet":"S"}]})",
      R"({"results":[{"snippet":"S","title":"T","url":"L"}]})"}},
    {"serpapi.search_images",
     {R"({"query":"q"})", R"({"Query":"q"})", no_query, "/search", "application/json",
      R"({"images_results":[{"title":"T","original":"I","source":"S"}]})",
      R"({"results":[{"image_url":"I","source":"S","title":"T"}]})"}},
    {"serpapi.search_news",
     {R"({"query":"q"})", R"({"query":5})", no_query, "/search", "application/json",
      R"({"news_results":[{"title":"T","link":"L","source":{"name":"N"},"date":"D"}]})",
      R"({"results":[{"date":"D","source":"N","title":"T","url":"L"}]})"}},
    {"serper.search",
     {R"({"query":"q"})", R"({"num_results":3})", no_query, "/search", "application/json",
      R"({"organic":[{"title":"T","link":"L","snippet":"S"}]})",
      R"({"results":[{"snippet":"S","title":"T","url":"L"}]})"}},
    {"serper.search_images",
     {R"({"query":"q"})", R"({"query":null})", no_query, "/images", "application/json",
      R"({"images":[{"title":"T","imageUrl":"I","source":"S"}]})",
      R"({"results":[{"image_url":"I","source":"S","title":"T"}]})"}},
    {"serper.search_news",
     {R"({"query":"q"})", R"({})", no_query, "/news", "application/json",
      R"({"news":[{"title":"T","link":"L","source":"N","date":"D"}]})",
      R"({"results":[{"date":"D","source":"N","title":"T","url":"L"}]})"}},
});

class SearchBrokersServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MockServer>(
        std::vector<Mocked>{{"serpapi", &mock_, "serpapi-key"}, {"serper", &mock_, "serper-key"}});
  }
  MockProvider mock_;
  std::unique_ptr<MockServer> server_;
};

TEST_F(SearchBrokersServerTest, EnvelopesOnTheWire) {
  mock_.on("/search", [](const Recorded& r) {
    if (r.target.find("engine=google_news") != std::string::npos)
      return Answer::json(429, R"({"error":"rate"})");
    return Answer::json(200, R"({"organic_results":[{"title":"T","link":"L"}],)"
                             R"("organic":[{"title":"U","link":"M","snippet":"S"}]})");
  });
  mock_.on("/images", Answer::of(200, "not json"));
  struct Case {
    const char* service;
    const char* request;
    const char* envelope;
  };
  const Case cases[] = {
      {"serpapi", R"({"jsonrpc":"2.0","id":7,"method":"serpapi.search","params":{"query":"q"}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"results":[{"snippet":"","title":"T","url":"L"}]}})"},
      {"serpapi",
       R"({"jsonrpc":"2.0","id":"n","method":"serpapi.search_news","params":{"query":"q"}})",
       R"({"error":{"code":-32603,"message":"API error: 429 Too Many Requests"},"id":"n","jsonrpc":"2.0"})"},
      {"serper", R"({"jsonrpc":"2.0","id":1,"method":"serper.search","params":{"query":"q"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"results":[{"snippet":"S","title":"U","url":"M"}]}})"},
      {"serper",
       R"({"jsonrpc":"2.0","id":2,"method":"serper.search_images","params":{"query":"q"}})",
       R"({"error":{"code":-32603,"message":"Failed to parse response: error decoding response body"},"id":2,"jsonrpc":"2.0"})"},
      {"serper", R"({"jsonrpc":"2.0","id":3,"method":"serper.search_new","params":{"query":"q"}})",
       R"({"error":{"code":-32601,"message":"Method not found: serper.search_new"},"id":3,"jsonrpc":"2.0"})"},
      {"serpapi", R"({"jsonrpc":"2.0","id":4,"method":"serpapi.search","params":{}})",
       R"({"error":{"code":-32602,"message":"Missing required parameter: 'query'"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rpc(server_->socket(c.service), c.request), c.envelope);
  }
  auto seen = mock_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/search?q=q&api_key=serpapi-key&engine=google&num=10");
  EXPECT_EQ(seen[2].header("x-api-key"), "serper-key");
}

}  // namespace
