// A service's API key never comes back to a caller through the server binary, whatever the
// provider sends: error bodies quoted in messages, scraped pages, and an error body echoing the
// request the key travelled in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "rpc/rpc.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

using namespace zelk::test;
namespace json = zelk::json;

namespace {

// The real server with all four providers that can echo what they were sent.
class RedactionServer : public ::testing::Test {
 protected:
  static constexpr const char* key = "sk-SeCrEt-123";

  std::string call(MockServer& server, const char* service, const char* method,
                   const char* params) {
    return rpc(server.socket(service),
               std::string(R"({"id":1,"method":")") + method + R"(","params":)" + params + "}");
  }
  std::vector<Mocked> brokers() const {
    return {{"exa", &exa_, key}, {"scraperapi", &scraperapi_, key}, {"scrapfly", &scrapfly_, key}};
  }
  MockProvider exa_, scraperapi_, scrapfly_;
};

// An error body that repeats the request it answers, as some providers' debugging pages do.
std::string echo(const Recorded& r) {
  std::string text = r.method + " " + r.target + "\n";
  for (auto& [name, value] : r.headers) text += name + ": " + value + "\n";
  return text + r.body;
}

TEST_F(RedactionServer, ProviderTextsNeverCarryTheKey) {
  const std::string k = key;
  // Bodies with the key raw, inside other text, and repeated.
  const std::string bodies[] = {k, "before " + k + " after", k + k + " and " + k};
  auto redacted = [&](std::string text) {
    zelk::rpc::redact(text, key);
    return text;
  };
  std::string body;  // what every scripted answer below carries
  exa_.on("/search", [&](const Recorded&) { return Answer::of(500, body); });
  scrapfly_.on("/scrape", [&](const Recorded& r) {
    if (r.target.find("url=https%3A%2F%2Ferr") != std::string::npos) return Answer::of(500, body);
    json::Object result;
    result.set("content", body);
    json::Object answer;
    answer.set("result", std::move(result));
    return Answer::json(200, json::write(answer));
  });
  scraperapi_.on("/", [&](const Recorded&) { return Answer::of(200, body); });
  MockServer server(brokers());

  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    body = b;
    const std::string quoted = json::write(json::Value(redacted(b)));
    EXPECT_EQ(call(server, "exa", "exa.search", R"({"query":"q"})"),
              R"({"error":{"code":-32603,"message":"API error: 500 Internal Server Error - )" +
                  quoted.substr(1, quoted.size() - 2) + R"("},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(call(server, "scrapfly", "scrapfly.scrape", R"({"url":"https://err/"})"),
              R"({"error":{"code":-32603,"message":"API error: 500 - )" +
                  quoted.substr(1, quoted.size() - 2) + R"("},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(
        call(server, "scraperapi", "scraperapi.scrape", R"({"url":"https://page/"})"),
        R"({"id":1,"jsonrpc":"2.0","result":{"content":)" + quoted + R"(,"status_code":200}})");
    EXPECT_EQ(
        call(server, "scrapfly", "scrapfly.scrape", R"({"url":"https://page/"})"),
        R"({"id":1,"jsonrpc":"2.0","result":{"content":)" + quoted + R"(,"status_code":200}})");
  }
}

TEST_F(RedactionServer, AnErrorBodyEchoingTheRequestGivesNoKeyBack) {
  // The key travels in a header (exa) and in the query (scrapfly).
  exa_.on("/search", [](const Recorded& r) { return Answer::of(500, echo(r)); });
  scrapfly_.on("/scrape", [](const Recorded& r) { return Answer::of(500, echo(r)); });
  MockServer server(brokers());
  std::string from_exa = call(server, "exa", "exa.search", R"({"query":"q"})");
  std::string from_scrapfly =
      call(server, "scrapfly", "scrapfly.scrape", R"({"url":"https://x/"})");
  for (const auto& answer : {from_exa, from_scrapfly}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(answer.find(key), std::string::npos);
    EXPECT_NE(answer.find("[redacted]"), std::string::npos);
    EXPECT_NE(answer.find("API error: 500"), std::string::npos);
  }
}

}  // namespace
