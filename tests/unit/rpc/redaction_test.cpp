// A service's API key never comes back to a caller, whatever the provider sends: error bodies
// quoted in messages, failure descriptions and scraped pages all have it replaced.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "rpc/rpc.hpp"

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

}  // namespace
