// The serpapi and serper brokers against a mock provider: the exact provider requests, the item
// mappings, every failure, parameter checks and method names
// (system/search_brokers_server_test.cpp takes them through the server binary).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "support/broker_harness.hpp"
#include "support/mock_provider.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;

namespace {

enum class Mapping { Web, Images, News };

// One search operation of either service and what its provider exchange looks like.
struct Operation {
  const char* method;
  const zelk::broker::Provider* config;
  const char* path;    // provider path the mock answers on
  const char* engine;  // serpapi's engine pair; nullptr for serper, which posts a JSON body
  const char* member;  // answer member holding the items
  Mapping mapping;
  const char* image_member = "";  // provider member of image_url (images only)
};

const Operation operations[] = {
    {"serpapi.search", &zelk::serpapi::provider, "/search", "google", "organic_results",
     Mapping::Web},
    {"serpapi.search_images", &zelk::serpapi::provider, "/search", "google_images",
     "images_results", Mapping::Images, "original"},
    {"serpapi.search_news", &zelk::serpapi::provider, "/search", "google_news", "news_results",
     Mapping::News},
    {"serper.search", &zelk::serper::provider, "/search", nullptr, "organic", Mapping::Web},
    {"serper.search_images", &zelk::serper::provider, "/images", nullptr, "images", Mapping::Images,
     "imageUrl"},
    {"serper.search_news", &zelk::serper::provider, "/news", nullptr, "news", Mapping::News},
};

std::string trace(const Operation& op, std::string_view detail = {}) {
  return std::string(op.method) + " " + std::string(detail);
}

TEST(SearchBrokers, ProviderRequestCarriesQueryCountAndKey) {
  struct Case {
    const char* params;
    const char* q_form;  // `q` as form-encoded in serpapi's query string
    const char* q_json;  // `q` as written in serper's body
    const char* num;
  };
  const Case cases[] = {
      {R"({"query":"rust async"})", "rust+async", R"("rust async")", "10"},
      {R"({"query":"a+b & ü/c=d","num_results":5})", "a%2Bb+%26+%C3%BC%2Fc%3Dd", R"("a+b & ü/c=d")",
       "5"},
      {R"({"query":"x*-._~\"\\","num_results":3})", "x*-._%7E%22%5C", R"("x*-._~\"\\")", "3"},
      {R"({"query":"","num_results":0})", "", R"("")", "0"},
      {R"({"query":"q","num_results":-3})", "q", R"("q")", "-3"},
      {R"({"query":"q","num_results":-0})", "q", R"("q")", "0"},  // -0 is the integer 0
      {R"({"query":"q","num_results":-9223372036854775808})", "q", R"("q")",
       "-9223372036854775808"},
      {R"({"query":"q","num_results":5.0})", "q", R"("q")", "10"},
      {R"({"query":"q","num_results":"5"})", "q", R"("q")", "10"},
      {R"({"query":"q","num_results":null})", "q", R"("q")", "10"},
      {R"({"query":"q","num_results":true})", "q", R"("q")", "10"},
      {R"({"query":"q","num_results":9223372036854775808})", "q", R"("q")", "10"},
  };
  // A key with reserved characters: serpapi must encode it like any other pair.
  const std::string key = "k y&z=1/ü";
  for (const Operation& op : operations) {
    MockProvider mock;
    mock.on(op.path, Answer::json(200, "{}"));
    BrokerHarness broker(*op.config, mock, key);
    for (const Case& c : cases) {
      SCOPED_TRACE(trace(op, c.params));
      EXPECT_EQ(show(broker.call(op.method, c.params)), R"({"results":[]})");
    }
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Case& c = cases[i];
      const Recorded& r = seen[i];
      SCOPED_TRACE(trace(op, c.params));
      if (op.engine) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, std::string("/search?q=") + c.q_form +
                                "&api_key=k+y%26z%3D1%2F%C3%BC&engine=" + op.engine +
                                "&num=" + c.num);
        EXPECT_EQ(r.body, "");
        // Only what the client sends with every GET: no header of the broker's own.
        std::vector<std::string> names;
        for (const auto& h : r.headers) {
          names.push_back(h.first);
          for (char& ch : names.back()) ch = static_cast<char>(std::tolower(ch));
        }
        EXPECT_THAT(names, IsSubsetOf({"host", "accept"}));
      } else {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, op.path);
        EXPECT_EQ(r.body, std::string(R"({"num":)") + c.num + R"(,"q":)" + c.q_json + "}");
        EXPECT_EQ(r.header("x-api-key"), key);
        int content_types = 0;
        for (const auto& [name, value] : r.headers) {
          if (strcasecmp(name.c_str(), "content-type") != 0) continue;
          ++content_types;
          EXPECT_EQ(value, "application/json");
        }
        EXPECT_EQ(content_types, 1);
      }
    }
  }
}

// The provider answer for `op`: a full element, one whose members are of the wrong type or
// named differently, and one that is not an object. Three items whatever num_results says.
std::string provider_answer(const Operation& op) {
  switch (op.mapping) {
    case Mapping::Web:
      return std::string(R"({"search_metadata":{"id":"x"},")") + op.member +
             R"(":[{"position":1,"title":"T","link":"https://a.example/","snippet":"S"},)"
             R"({"title":"T2","url":"https://wrong.example/","link":null,"Snippet":"wrong"},)"
             R"(7]})";
    case Mapping::Images: {
      // The other service's member and look-alikes must never stand in for this one's.
      std::string other = std::string(op.image_member) == "original" ? "imageUrl" : "original";
      return std::string(R"({")") + op.member + R"(":[{"title":"T",")" + op.image_member +
             R"(":"https://i.example/1.png","source":"S","thumbnail":"wrong"},)"
             R"({"title":"T2",")" +
             other +
             R"(":"wrong","image_url":"wrong","imageURL":"wrong","source":{"n":1}},)"
             R"("x"]})";
    }
    case Mapping::News:
      return std::string(R"({")") + op.member +
             R"(":[{"title":"T","link":"https://n.example/","source":"S","date":"2 hours ago"},)"
             R"({"title":"T2","link":"https://n.example/2","source":{"name":"Reuters"},"date":5},)"
             R"(null]})";
  }
  return {};
}

std::string expected_results(const Operation& op) {
  switch (op.mapping) {
    case Mapping::Web:
      return R"({"results":[{"snippet":"S","title":"T","url":"https://a.example/"},)"
             R"({"snippet":"","title":"T2","url":""},)"
             R"({"snippet":"","title":"","url":""}]})";
    case Mapping::Images:
      return R"({"results":[{"image_url":"https://i.example/1.png","source":"S","title":"T"},)"
             R"({"image_url":"","source":"","title":"T2"},)"
             R"({"image_url":"","source":"","title":""}]})";
    case Mapping::News:
      // SerpApi's news source is an object whose name is taken; serper's is a plain string.
      return std::string(
                 R"({"results":[{"date":"2 hours ago","source":"S","title":"T","url":"https://n.example/"},)"
                 R"({"date":"","source":")") +
             (op.engine ? "Reuters" : "") +
             R"(","title":"T2","url":"https://n.example/2"},)"
             R"({"date":"","source":"","title":"","url":""}]})";
  }
  return {};
}

TEST(SearchBrokers, AnswerItemsAreMappedInWireOrder) {
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.method);
    MockProvider mock;
    mock.on(op.path, Answer::json(200, provider_answer(op)));
    BrokerHarness broker(*op.config, mock);
    EXPECT_EQ(show(broker.call(op.method, R"({"query":"q","num_results":1})")),
              expected_results(op));
  }
}

// SerpApi gives a news result's source as an object: its `name` when that is a string, else "".
// The item's source is a string whatever the provider sent.
TEST(SearchBrokers, SerpApiNewsSourceIsTheObjectsName) {
  struct Case {
    const char* source;  // the provider's `source`, as JSON
    const char* expected;
  };
  const Case cases[] = {
      {R"({"name":"Reuters","icon":"https://i.example/r.png","authors":["A"]})", "Reuters"},
      {R"({"icon":"x","name":""})", ""},
      {R"("The Verge")", "The Verge"},
      {R"({"name":{"name":"Inner"}})", ""},
      {R"({"name":5})", ""},
      {R"({"name":null})", ""},
      {R"({"Name":"Wrong case"})", ""},
      {"{}", ""},
      {R"(["Reuters"])", ""},
      {"null", ""},
  };
  MockProvider mock;
  BrokerHarness broker(zelk::serpapi::provider, mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    mock.on("/search", Answer::json(200, std::string(R"({"news_results":[{"title":"T","source":)") +
                                             c.source + "}]}"));
    EXPECT_EQ(show(broker.call("serpapi.search_news", R"({"query":"q"})")),
              std::string(R"({"results":[{"date":"","source":")") + c.expected +
                  R"(","title":"T","url":""}]})");
  }
}

TEST(SearchBrokers, AnswerWithoutAnItemArrayIsAnEmptyList) {
  for (const Operation& op : operations) {
    const std::string member = op.member;
    // Another operation's member must not be read either.
    const std::string foreign = member == "organic" || member == "organic_results"
                                    ? std::string(op.engine ? "news_results" : "news")
                                    : std::string(op.engine ? "organic_results" : "organic");
    const std::string answers[] = {
        R"({"error":"Invalid API key. Your API key should be here: https://x.example"})",
        R"({")" + member + R"(":{"0":{"title":"T"}}})",
        R"({")" + member + R"(":null})",
        R"({")" + member + R"(":[]})",
        R"({")" + foreign + R"(":[{"title":"T","link":"L","source":"S","date":"D"}]})",
        R"([{"title":"T"}])",
        R"("text")",
        "null",
    };
    MockProvider mock;
    BrokerHarness broker(*op.config, mock);
    for (const std::string& answer : answers) {
      SCOPED_TRACE(trace(op, answer));
      mock.on(op.path, Answer::json(200, answer));
      EXPECT_EQ(show(broker.call(op.method, R"({"query":"q"})")), R"({"results":[]})");
    }
  }
}

TEST(SearchBrokers, ProviderFailuresBecomeInternalErrors) {
  struct Case {
    const char* name;
    Answer answer;
    std::string message;  // "{origin}{path}" stands for the request URL without its query
  };
  const Case cases[] = {
      {"401 with a JSON body", Answer::json(401, R"({"error":"Invalid API key"})"),
       "API error: 401 Unauthorized"},
      {"403 with a JSON body", Answer::json(403, R"({"message":"Unauthorized."})"),
       "API error: 403 Forbidden"},
      {"429", Answer::of(429, "slow down"), "API error: 429 Too Many Requests"},
      {"500", Answer::of(500), "API error: 500 Internal Server Error"},
      {"unregistered status", Answer::json(599, "{}"), "API error: 599 <unknown status code>"},
      {"300", Answer::json(300, "{}"), "API error: 300 Multiple Choices"},
      {"200 not JSON", Answer::of(200, "<html>busy</html>"),
       "Failed to parse response: error decoding response body"},
      {"200 empty", Answer::of(200), "Failed to parse response: error decoding response body"},
      {"200 two values", Answer::json(200, "{} {}"),
       "Failed to parse response: error decoding response body"},
      {"200 cut mid-body", Answer::json(200, R"({"organic":[],"news":[]})").cut_mid_body(),
       "Failed to parse response: error decoding response body"},
      {"cut before the head", Answer::json(200, "{}").cut_before_head(),
       "Request failed: error sending request for url ({origin}{path})"},
  };
  for (const Operation& op : operations) {
    MockProvider mock;
    BrokerHarness broker(*op.config, mock, "secret-key-42");
    for (const Case& c : cases) {
      SCOPED_TRACE(trace(op, c.name));
      mock.on(op.path, c.answer);
      std::string message = c.message;
      if (auto at = message.find("{origin}{path}"); at != std::string::npos)
        message.replace(at, 14, mock.origin() + op.path);
      zelk::Outcome out = broker.call(op.method, R"({"query":"q"})");
      EXPECT_EQ(show(out), "-32603: " + message);
    }
  }
}

TEST(SearchBrokers, UnreachableProviderFailsWithoutTheKey) {
  MockProvider unused;
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.method);
    BrokerHarness broker(*op.config, unused, "secret-key-42", std::nullopt, "https://127.0.0.1:1");
    zelk::Outcome out = broker.call(op.method, R"({"query":"q"})");
    EXPECT_EQ(show(out), std::string("-32603: Request failed: error sending request for url "
                                     "(https://127.0.0.1:1") +
                             op.path + ")");
    EXPECT_THAT(show(out), Not(HasSubstr("secret")));
  }
}

TEST(SearchBrokers, ErrorStatusIsAnsweredWithoutWaitingForItsBody) {
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.method);
    MockProvider mock;
    // 120 bytes at one byte per half second: a minute to read the whole body.
    mock.on(op.path, Answer::json(502, std::string(120, 'e')).trickled(1, 500ms));
    BrokerHarness broker(*op.config, mock);
    auto start = std::chrono::steady_clock::now();
    zelk::Outcome out = broker.call(op.method, R"({"query":"q"})");
    EXPECT_EQ(show(out), "-32603: API error: 502 Bad Gateway");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(mock.wait_abandoned(1));
  }
}

TEST(SearchBrokers, SerperKeyThatCannotBeAHeaderFailsToBuild) {
  MockProvider mock;
  BrokerHarness broker(zelk::serper::provider, mock, "bad\nkey");
  for (const Operation& op : operations) {
    if (op.engine) continue;
    SCOPED_TRACE(op.method);
    EXPECT_EQ(show(broker.call(op.method, R"({"query":"q"})")),
              "-32603: Request failed: builder error");
  }
  EXPECT_TRUE(mock.requests().empty());
}

TEST(SearchBrokers, ParametersAreCheckedBeforeTheKey) {
  // Malformed params and every wrong type of `query` are in the brokers' shared table; these
  // are well-formed searches that only the key stops.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":"q","num_results":"x"})", "-32603: {key} environment variable not set"},
      {R"({"query":""})", "-32603: {key} environment variable not set"},
  };
  for (const Operation& op : operations) {
    MockProvider mock;
    BrokerHarness broker(*op.config, mock, "");
    for (const auto& [params, expected] : cases) {
      SCOPED_TRACE(trace(op, params));
      std::string message = expected;
      if (auto at = message.find("{key}"); at != std::string::npos)
        message.replace(at, 5, op.config->key_variable);
      EXPECT_EQ(show(broker.call(op.method, params)), message);
    }
    EXPECT_TRUE(mock.requests().empty());
  }
}

}  // namespace
