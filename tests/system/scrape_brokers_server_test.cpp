// The two scraping brokers through the server binary: their envelopes on the wire and the
// provider requests behind them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/method_samples.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

using namespace zelk::test;

namespace {

// The scrapers' sample exchanges, for the tests over every broker method.
[[maybe_unused]] const bool samples_added = add_method_samples({
    {"scraperapi.scrape",
     {R"({"url":"https://e.com/"})", R"({"render_js":true})", "Missing required parameter: 'url'",
      "/", "text/html; charset=utf-8", "<p>hi</p>",
      R"({"content":"<p>hi</p>","status_code":200})"}},
    {"scrapfly.scrape",
     {R"({"url":"https://e.com/"})", R"({"URL":"https://e.com/"})",
      "Missing required parameter: 'url'", "/scrape", "application/json",
      R"({"result":{"content":"<p>hi</p>"}})", R"({"content":"<p>hi</p>","status_code":200})"}},
});

// The real server, both scrapers pointed at one mock provider.
std::vector<Mocked> brokers(const MockProvider& mock) {
  return {{"scraperapi", &mock, "sa-key"}, {"scrapfly", &mock, "sf-key"}};
}

TEST(ScrapeBrokersServerTest, EnvelopesOnTheWire) {
  MockProvider mock;
  mock.on("/", Answer::of(200, "<p>hi</p>\n"));
  mock.on("/scrape", Answer::json(403, R"({"error":"denied"})"));
  MockServer server(brokers(mock));

  EXPECT_EQ(
      rpc(server.socket("scraperapi"),
          R"({"jsonrpc":"2.0","id":7,"method":"scraperapi.scrape","params":{"url":"https://e.com/"}})"),
      R"({"id":7,"jsonrpc":"2.0","result":{"content":"<p>hi</p>\n","status_code":200}})");
  EXPECT_EQ(
      rpc(server.socket("scrapfly"),
          R"({"jsonrpc":"2.0","id":"x","method":"scrapfly.scrape","params":{"url":"https://e.com/","country":"DE"}})"),
      R"({"error":{"code":-32603,"message":"API error: 403 - {\"error\":\"denied\"}"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_EQ(
      rpc(server.socket("scrapfly"),
          R"({"jsonrpc":"2.0","id":null,"method":"scrapfly.scrape","params":{"render_js":true}})"),
      R"({"error":{"code":-32602,"message":"Missing required parameter: 'url'"},"id":null,"jsonrpc":"2.0"})");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target,
            "/?api_key=sa-key&url=https%3A%2F%2Fe.com%2F&render=false&country_code=us");
  EXPECT_EQ(seen[1].target, "/scrape?key=sf-key&url=https%3A%2F%2Fe.com%2F&country=DE");
}

}  // namespace
