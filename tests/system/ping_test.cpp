// The ping service through the server binary, and the description routes every service shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/json.hpp"
#include "support/server.hpp"

using namespace zelk::test;
using ::testing::MatchesRegex;

namespace {

class DescribedServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* DescribedServices::server_ = nullptr;

struct ServiceRow {
  const char* short_name;
  const char* title;
  const char* manifest;
  const char* last_own_method;
};
const ServiceRow services[] = {
    {"ping", "Zelk Broker Ping", "Ping/pong health-check service for testing and monitoring",
     "ping.ping"},
    {"exa", "Zelk Broker Exa", "AI-powered semantic search via exa.ai", "exa.get_content"},
    {"serpapi", "Zelk Broker SerpAPI", "Google search via SerpAPI", "serpapi.search_news"},
    {"serper", "Zelk Broker Serper", "Google search via serper.dev", "serper.search_news"},
    {"scraperapi", "Zelk Broker ScraperAPI", "Web scraping via ScraperAPI", "scraperapi.scrape"},
    {"scrapfly", "Zelk Broker Scrapfly", "Web scraping via scrapfly.io with anti-bot bypass",
     "scrapfly.scrape"},
};

TEST_F(DescribedServices, HealthAndManifestBodies) {
  for (const auto& s : services) {
    SCOPED_TRACE(s.short_name);
    std::string name = std::string("zelk_broker_") + s.short_name;
    auto health = http_request(server_->socket(s.short_name), "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("content-type"), "application/json");
    EXPECT_EQ(health.body, R"({"service":")" + name + R"(","status":"ok","version":"0.1.0"})");
    auto manifest =
        http_request(server_->socket(s.short_name), "GET", "/.well-known/zelkservice.json");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.header("content-type"), "application/json");
    EXPECT_EQ(manifest.body, std::string(R"({"description":")") + s.manifest + R"(","name":")" +
                                 name + R"(","protocol":"openrpc","title":")" + s.title +
                                 R"(","version":"0.1.0"})");
  }
}

TEST_F(DescribedServices, DocumentAndDiscoverAgree) {
  for (const auto& s : services) {
    SCOPED_TRACE(s.short_name);
    auto doc = http_request(server_->socket(s.short_name), "GET", "/openrpc.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(doc.header("content-type"), "application/json");
    ASSERT_FALSE(doc.body.empty());
    EXPECT_EQ(doc.body.back(), '\n');
    auto parsed = zelk::json::parse(doc.body);
    ASSERT_TRUE(parsed);

    for (const char* params :
         {"", R"(,"params":null)", R"(,"params":{"a":1})", R"(,"params":[1,2])"}) {
      std::string answer =
          rpc(server_->socket(s.short_name),
              std::string(R"({"jsonrpc":"2.0","method":"rpc.discover")") + params + "}");
      auto envelope = zelk::json::parse(answer);
      ASSERT_TRUE(envelope);
      EXPECT_EQ(answer.rfind(R"({"id":null,"jsonrpc":"2.0","result":{"info":)", 0), 0u) << answer;
      const auto* result = envelope->find("result");
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(*result, *parsed);
      const auto& methods = result->find("methods")->as_array();
      ASSERT_GE(methods.size(), 2u);
      EXPECT_EQ(*methods.back().find_string("name"), "rpc.discover");
      EXPECT_EQ(*methods[methods.size() - 2].find_string("name"), s.last_own_method);
    }
  }
}

TEST_F(DescribedServices, PingAnswersPongWithTimestampAndEcho) {
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)";
  struct Case {
    const char* params;
    const char* echoed;  // the message member as it must appear, or nullptr
  };
  const Case cases[] = {
      {R"("params":{"message":"hello"})", R"("message":"hello",)"},
      {R"("params":{"message":""})", R"("message":"",)"},
      {R"("params":{"message":"caf\u00e9 \"q\" \\ \n \u0001 東京","extra":[1]})",
       "\"message\":\"café \\\"q\\\" \\\\ \\n \\u0001 東京\","},
      {R"("params":{"message":5})", nullptr},
      {R"("params":{"message":null})", nullptr},
      {R"("params":{"message":true})", nullptr},
      {R"("params":{"message":{"a":"b"}})", nullptr},
      {R"("params":{"message":["x"]})", nullptr},
      {R"("params":["hello"])", nullptr},
      {R"("params":null)", nullptr},
      {R"("params":{})", nullptr},
      {R"("x":1)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string answer = rpc(server_->socket("ping"),
                             std::string(R"({"id":"p","method":"ping.ping",)") + c.params + "}");
    std::string expected =
        std::string(R"(\{"id":"p","jsonrpc":"2.0","result":\{)") +
        (c.echoed ? std::regex_replace(c.echoed, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)")
                  : "") +
        R"("pong":true,"timestamp":")" + stamp + R"("\}\})";
    EXPECT_TRUE(std::regex_match(answer, std::regex(expected))) << answer;
  }
}

TEST_F(DescribedServices, MethodNamesAreExact) {
  for (const char* method :
       {"Ping.ping", "ping.PING", "ping.ping ", " ping.ping", "ping", "rpc.Discover"}) {
    SCOPED_TRACE(method);
    auto body = zelk::json::write(zelk::json::Value(std::string(method)));
    EXPECT_EQ(rpc(server_->socket("ping"), R"({"id":1,"method":)" + body + "}"),
              R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(method) +
                  R"("},"id":1,"jsonrpc":"2.0"})");
  }
}

}  // namespace
