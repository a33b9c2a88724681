// The exa broker: the provider requests it sends, how it maps the answers, its failures
// (system/exa_server_test.cpp takes it through the server binary).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "brokers/broker.hpp"
#include "support/broker_harness.hpp"
#include "support/mock_provider.hpp"

using namespace zelk::test;

namespace {

// The harness's call with params given as JSON text (a plain char pointer would also convert
// to a json::Value string).
zelk::Outcome call(BrokerHarness& exa, std::string_view method, std::string_view params) {
  return exa.call(method, params);
}

std::size_t count_headers(const Recorded& r, std::string_view name) {
  return std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

TEST(ExaRequest, SendsOnePostWithKeyAndExactBody) {
  struct Case {
    const char* method;
    const char* params;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"exa.search", R"({"query":"rust async"})", "/search",
       R"({"numResults":10,"query":"rust async","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"","num_results":3,"use_autoprompt":false})", "/search",
       R"({"numResults":3,"query":"","type":"neural","useAutoprompt":false})"},
      {"exa.search", R"({"query":"q","num_results":0})", "/search",
       R"({"numResults":0,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":-3})", "/search",
       R"({"numResults":-3,"query":"q","type":"neural","useAutoprompt":true})"},
      // Anything but a 64-bit JSON integer counts as not given.
      {"exa.search", R"({"query":"q","num_results":5.0})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":2.5})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":"5"})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":null})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":true})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":9223372036854775808})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","num_results":9223372036854775807})", "/search",
       R"({"numResults":9223372036854775807,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","use_autoprompt":"false"})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"q","use_autoprompt":0})", "/search",
       R"({"numResults":10,"query":"q","type":"neural","useAutoprompt":true})"},
      {"exa.search", R"({"query":"\"é\"\n"})", "/search",
       R"({"numResults":10,"query":"\"é\"\n","type":"neural","useAutoprompt":true})"},
      {"exa.get_content", R"({"urls":["https://a.example/"]})", "/contents",
       R"({"ids":["https://a.example/"],"text":true})"},
      // Only strings are kept, in the order they stand.
      {"exa.get_content", R"({"urls":[1,"b",null,"a",{"x":"c"},["d"],true,"b"]})", "/contents",
       R"({"ids":["b","a","b"],"text":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    MockProvider mock;
    mock.on(c.path, Answer::json(200, R"({"results":[]})"));
    BrokerHarness exa(zelk::exa::provider, mock, "secret-key");
    EXPECT_EQ(show(call(exa, c.method, c.params)), R"({"results":[]})");
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].header("x-api-key"), "secret-key");
    EXPECT_EQ(count_headers(seen[0], "x-api-key"), 1u);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(count_headers(seen[0], "content-type"), 1u);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST(ExaMapping, ReducesTheAnswerToFixedItems) {
  struct Case {
    const char* name;
    const char* method;
    const char* answer;
    const char* result;
  };
  const char* search = "exa.search";
  const char* contents = "exa.get_content";
  const Case cases[] = {
      {"search items, keys sorted, extra members dropped", search,
       R"({"requestId":"r","results":[{"url":"https://a/","title":"A","score":0.25,"id":"x"},)"
       R"({"title":"B","url":"https://b/","score":1}]})",
       R"({"results":[{"score":0.25,"title":"A","url":"https://a/"},)"
       R"({"score":1.0,"title":"B","url":"https://b/"}]})"},
      {"scores of every number kind become doubles", search,
       R"({"results":[{"score":-2},{"score":18446744073709551615},{"score":1e300},{"score":100}]})",
       R"({"results":[{"score":-2.0,"title":"","url":""},)"
       R"({"score":1.8446744073709552e+19,"title":"","url":""},)"
       R"({"score":1e+300,"title":"","url":""},{"score":100.0,"title":"","url":""}]})"},
      {"wrong member types count as missing", search,
       R"({"results":[{"score":"0.9","title":7,"url":null},{"score":null,"title":{"a":1},"url":["u"]},{}]})",
       R"({"results":[{"score":0.0,"title":"","url":""},{"score":0.0,"title":"","url":""},)"
       R"({"score":0.0,"title":"","url":""}]})"},
      {"non-object elements give empty items", search, R"({"results":["x",null,3,[1]]})",
       R"({"results":[{"score":0.0,"title":"","url":""},{"score":0.0,"title":"","url":""},)"
       R"({"score":0.0,"title":"","url":""},{"score":0.0,"title":"","url":""}]})"},
      {"more results than asked for are all kept", search,
       R"({"results":[{"url":"1"},{"url":"2"},{"url":"3"},{"url":"4"},{"url":"5"},{"url":"6"},)"
       R"({"url":"7"},{"url":"8"},{"url":"9"},{"url":"10"},{"url":"11"}]})",
       R"({"results":[{"score":0.0,"title":"","url":"1"},{"score":0.0,"title":"","url":"2"},)"
       R"({"score":0.0,"title":"","url":"3"},{"score":0.0,"title":"","url":"4"},)"
       R"({"score":0.0,"title":"","url":"5"},{"score":0.0,"title":"","url":"6"},)"
       R"({"score":0.0,"title":"","url":"7"},{"score":0.0,"title":"","url":"8"},)"
       R"({"score":0.0,"title":"","url":"9"},{"score":0.0,"title":"","url":"10"},)"
       R"({"score":0.0,"title":"","url":"11"}]})"},
      {"results missing", search, R"({"autopromptString":"x"})", R"({"results":[]})"},
      {"results null", search, R"({"results":null})", R"({"results":[]})"},
      {"results an object", search, R"({"results":{"0":{"url":"u"}}})", R"({"results":[]})"},
      {"answer not an object", search, R"([{"url":"u"}])", R"({"results":[]})"},
      {"answer a string", search, R"("results")", R"({"results":[]})"},
      {"contents items, keys sorted, score not added", contents,
       R"({"results":[{"url":"https://a/","title":"A","text":"body\u0000text","score":3,"id":"i"}]})",
       R"({"results":[{"text":"body\u0000text","title":"A","url":"https://a/"}]})"},
      {"contents wrong types and non-objects", contents,
       R"({"results":[{"text":5,"title":null,"url":false},null,"s"]})",
       R"({"results":[{"text":"","title":"","url":""},{"text":"","title":"","url":""},)"
       R"({"text":"","title":"","url":""}]})"},
      {"contents results missing", contents, R"({})", R"({"results":[]})"},
  };
  MockProvider mock;
  BrokerHarness exa(zelk::exa::provider, mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock.on(c.method == search ? "/search" : "/contents", Answer::json(200, c.answer));
    const char* params =
        c.method == search ? R"({"query":"q","num_results":2})" : R"({"urls":["https://a/"]})";
    EXPECT_EQ(show(call(exa, c.method, params)), c.result);
  }
}

TEST(ExaFailures, ProviderFailuresBecomeInternalErrors) {
  struct Case {
    const char* name;
    Answer answer;
    const char* message;  // after "-32603: "; {url} stands for the request URL
  };
  const Case cases[] = {
      {"500 with empty body", Answer::of(500), "API error: 500 Internal Server Error - "},
      {"404 with a body", Answer::json(404, R"({"error":"no"})"),
       R"(API error: 404 Not Found - {"error":"no"})"},
      {"429", Answer::of(429, "slow down"), "API error: 429 Too Many Requests - slow down"},
      {"unregistered status", Answer::of(599, "x"), "API error: 599 <unknown status code> - x"},
      {"3xx without a location", Answer::of(304), "API error: 304 Not Modified - "},
      {"invalid UTF-8 in an error body",
       Answer::of(400,
                  "a\xff"
                  "b"),
       "API error: 400 Bad Request - a\xEF\xBF\xBD"
       "b"},
      {"error body cut short counts as empty",
       Answer::of(503, std::string(400, 'e')).cut_mid_body(),
       "API error: 503 Service Unavailable - "},
      {"2xx with empty body", Answer::of(200),
       "Failed to parse response: error decoding response body"},
      {"2xx not JSON", Answer::of(200, "<html>"),
       "Failed to parse response: error decoding response body"},
      {"2xx with trailing bytes", Answer::json(200, R"({"results":[]} x)"),
       "Failed to parse response: error decoding response body"},
      {"201 not JSON", Answer::of(201, "ok"),
       "Failed to parse response: error decoding response body"},
      {"2xx body cut short", Answer::json(200, R"({"results":[{"url":"u"}]})").cut_mid_body(),
       "Failed to parse response: error decoding response body"},
      {"connection closed before the head", Answer::of(200).cut_before_head(),
       "Request failed: error sending request for url ({url})"},
  };
  MockProvider mock;
  BrokerHarness exa(zelk::exa::provider, mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [method, path, params] :
         {std::tuple{"exa.search", "/search", R"({"query":"q"})"},
          std::tuple{"exa.get_content", "/contents", R"({"urls":["u"]})"}}) {
      SCOPED_TRACE(method);
      mock.on(path, c.answer);
      std::string expected = c.message;
      if (auto at = expected.find("{url}"); at != std::string::npos)
        expected.replace(at, 5, mock.origin() + path);
      EXPECT_EQ(show(call(exa, method, params)), "-32603: " + expected);
    }
  }
}

TEST(ExaFailures, UnreachableProviderIsARequestFailure) {
  MockProvider mock;
  BrokerHarness exa(zelk::exa::provider, mock, "k", std::nullopt, "https://127.0.0.1:1");
  EXPECT_EQ(show(call(exa, "exa.search", R"({"query":"q"})")),
            "-32603: Request failed: error sending request for url (https://127.0.0.1:1/search)");
  EXPECT_EQ(show(call(exa, "exa.get_content", R"({"urls":["u"]})")),
            "-32603: Request failed: error sending request for url (https://127.0.0.1:1/contents)");
}

TEST(ExaFailures, KeyWithAControlCharacterCannotBeSent) {
  MockProvider mock;
  mock.on("/search", Answer::json(200, R"({"results":[]})"));
  {
    BrokerHarness exa(zelk::exa::provider, mock, "bad\x01key");
    EXPECT_EQ(show(call(exa, "exa.search", R"({"query":"q"})")),
              "-32603: Request failed: builder error");
    EXPECT_EQ(show(call(exa, "exa.get_content", R"({"urls":["u"]})")),
              "-32603: Request failed: builder error");
  }
  EXPECT_EQ(mock.requests().size(), 0u);
  // A tab is an ordinary header value character.
  BrokerHarness exa(zelk::exa::provider, mock, "tab\tkey");
  EXPECT_EQ(show(call(exa, "exa.search", R"({"query":"q"})")), R"({"results":[]})");
  ASSERT_EQ(mock.requests().size(), 1u);
  EXPECT_EQ(mock.requests()[0].header("x-api-key"), "tab\tkey");
}

// Without a key: parameter errors still come first, and a valid call reports the missing key.
TEST(ExaParameters, AreCheckedBeforeTheKey) {
  struct Case {
    const char* method;
    const char* params;
    const char* failure;
  };
  const char* no_strings = "-32602: 'urls' must be a non-empty array of strings";
  const char* no_key = "-32603: EXA_API_KEYS environment variable not set";
  // The wrong types of the required parameter and malformed params, shared by every broker, are
  // in the brokers' shared table; what is particular to exa is the filtering of `urls`.
  const Case cases[] = {
      {"exa.get_content", R"({"urls":[]})", no_strings},
      {"exa.get_content", R"({"urls":[1,null,{"u":"v"},["w"]]})", no_strings},
      {"exa.search", R"({"query":"q","num_results":"x"})", no_key},
      {"exa.search", R"({"query":""})", no_key},
      {"exa.get_content", R"({"urls":[1,"u"]})", no_key},
  };
  MockProvider mock;
  BrokerHarness exa(zelk::exa::provider, mock, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(show(call(exa, c.method, c.params)), c.failure);
  }
  EXPECT_EQ(mock.requests().size(), 0u);
}

TEST(ExaMethods, OnlyExactNamesAreServed) {
  MockProvider mock;
  BrokerHarness exa(zelk::exa::provider, mock);
  // Near names common to every broker are in the brokers' shared table. rpc.discover is the
  // JSON-RPC layer's, never the broker's own.
  for (const char* name : {"exa.search_", "exa.getContent", "rpc.discover"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(show(call(exa, name, R"({"query":"q","urls":["u"]})")),
              std::string("-32601: Method not found: ") + name);
  }
  EXPECT_EQ(mock.requests().size(), 0u);
}

}  // namespace
