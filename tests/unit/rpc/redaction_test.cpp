// A service's API key never comes back to a caller, whatever the provider sends: error bodies
// quoted in messages, failure descriptions and scraped pages all have it replaced.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "rpc/rpc.hpp"
#include "support/mock_provider.hpp"
#include "support/server.hpp"
#include "support/test_ca.hpp"

using namespace zelk::test;
namespace json = zelk::json;

namespace {

TEST(Redaction, ReplacesEveryOccurrenceOfTheKey) {
  struct Case {
    const char* text;
    const char* secret;
    const char* expected;
  };
  const Case cases[] = {
      {"k3y", "k3y", "[redacted]"},
      {"a k3y b", "k3y", "a [redacted] b"},
      {"k3yk3y-k3y", "k3y", "[redacted][redacted]-[redacted]"},
      {"k3k3y", "k3y", "k3[redacted]"},
      {"red", "red", "[redacted]"},  // the mark holds the key: no endless replacing
      {"no key here", "k3y", "no key here"},
      {"k3y", "", "k3y"},  // an unset key redacts nothing
      {"", "k3y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    zelk::rpc::redact(text, c.secret);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Redaction, ReachesEveryStringOfAResultAndTheMessageOfAFailure) {
  auto result = json::parse(R"({"a":["x k y",{"k":"k"}],"b":1,"k":"kk"})");
  ASSERT_TRUE(result);
  zelk::Outcome ok(std::move(*result));
  zelk::rpc::redact(ok, "k");
  EXPECT_EQ(json::write(*ok),
            R"({"a":["x [redacted] y",{"k":"[redacted]"}],"b":1,"k":"[redacted][redacted]"})");

  zelk::Outcome failed(zelk::Unexpected(zelk::Failure{-32603, "API error: 500 - key=k"}));
  zelk::rpc::redact(failed, "k");
  EXPECT_EQ(failed.error().message, "API error: 500 - [redacted]ey=[redacted]");
}

// A result written straight from a provider's text is redacted as the tree it stands for: in
// its strings only, escaped characters of the key included.
TEST(Redaction, ReachesTheStringsOfAWrittenResult) {
  struct Case {
    const char* text;
    const char* secret;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"results":[{"title":"a k3y","url":"k3y"}]})", "k3y",
       R"({"results":[{"title":"a [redacted]","url":"[redacted]"}]})"},
      {R"({"results":[{"title":"say \"hi\"\n"}]})", "\"hi\"\n",
       R"({"results":[{"title":"say [redacted]"}]})"},
      // Keys and numbers are the broker's, never the provider's: left as they are.
      {R"({"k3y":"x","n":1.5})", "k3y", R"({"k3y":"x","n":1.5})"},
      {R"({"results":[{"score":1.5,"title":"t"}]})", "1.5",
       R"({"results":[{"score":1.5,"title":"t"}]})"},
      {R"({"results":[]})", "k3y", R"({"results":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zelk::Outcome outcome(json::Value(json::Written{c.text}));
    zelk::rpc::redact(outcome, c.secret);
    EXPECT_EQ(json::write(*outcome), c.expected);
  }
}

// The real server with all four providers that can echo what they were sent.
class RedactionServer : public ::testing::Test {
 protected:
  static constexpr const char* key = "sk-SeCrEt-123";

  std::string call(ServerProcess& server, const char* service, const char* method,
                   const char* params) {
    return rpc(server.socket(service),
               std::string(R"({"id":1,"method":")") + method + R"(","params":)" + params + "}");
  }
  Env env() const {
    return {{"EXA_API_KEYS", key},
            {"SCRAPERAPI_API_KEYS", key},
            {"SCRAPFLY_API_KEYS", key},
            {"EXA_API_URL", exa_.origin()},
            {"SCRAPERAPI_API_URL", scraperapi_.origin()},
            {"SCRAPFLY_API_URL", scrapfly_.origin()},
            {"ZELK_EXTRA_CA_CERTS", test_pki().ca_file}};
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
  ServerProcess server(env());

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
  ServerProcess server(env());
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
