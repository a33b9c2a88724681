// The two scraping brokers, scraperapi.scrape and scrapfly.scrape: the provider request they
// send, how they map the answer, their failures, and the page-text cap they share.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "support/broker_harness.hpp"
#include "support/mock_provider.hpp"

using namespace zelk::test;
namespace json = zelk::json;

namespace {

// How one scraping service differs from the other, as far as the tests care.
struct Service {
  const char* name;  // short name, also for traces
  const zelk::broker::Provider& provider;
  const char* method;
  const char* path;  // where the provider request goes
  // The provider's answer carrying `page` as the page text.
  Answer (*page_answer)(unsigned status, const std::string& page);
  // The failure when a 2xx body cannot be read or used.
  const char* unreadable;
  // Whether "API error: N" goes on with " - " and the provider's body.
  bool quotes_error_body;
};

Answer scraperapi_page(unsigned status, const std::string& page) {
  return Answer::of(status, page).with_header("Content-Type", "text/html; charset=utf-8");
}

// Scrapfly wraps the page in JSON; its inner status of the scraped page must never be used.
Answer scrapfly_page(unsigned status, const std::string& page) {
  json::Object result;
  result.set("content", page);
  result.set("status_code", 404);
  json::Object answer;
  answer.set("result", std::move(result));
  answer.set("uuid", "01HX");
  return Answer::json(status, json::write(answer));
}

const Service scraperapi{"scraperapi",
                         zelk::scraperapi::provider,
                         "scraperapi.scrape",
                         "/",
                         scraperapi_page,
                         "-32603: Failed to read response: error decoding response body",
                         false};
const Service scrapfly{"scrapfly",
                       zelk::scrapfly::provider,
                       "scrapfly.scrape",
                       "/scrape",
                       scrapfly_page,
                       "-32603: Failed to parse response: error decoding response body",
                       true};
const Service* const both[] = {&scraperapi, &scrapfly};

std::string result_text(const std::string& content, unsigned status) {
  json::Object o;
  o.set("content", content);
  o.set("status_code", static_cast<std::int64_t>(status));
  return json::write(o);
}

std::string api_error(const Service& s, unsigned status, const std::string& body) {
  std::string text = "-32603: API error: " + std::to_string(status);
  if (s.quotes_error_body) text += " - " + body;
  return text;
}

std::string note(std::size_t total) {
  return "...\n\n[Content truncated, " + std::to_string(total) + " total bytes]";
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Runs `method` with params given as JSON text (the explicit view picks the text overload).
zelk::Outcome call(BrokerHarness& harness, const Service& s, std::string_view params,
                   std::optional<std::string_view> method = std::nullopt) {
  return harness.call(method.value_or(s.method), params);
}

// A url that form encoding must keep as one value.
const char* const tricky_url = "https://ex.com/a b?x=1&y=2;z=é#frag~";
const char* const tricky_encoded =
    "https%3A%2F%2Fex.com%2Fa+b%3Fx%3D1%26y%3D2%3Bz%3D%C3%A9%23frag%7E";

TEST(ScrapeBrokersTest, ProviderRequestCarriesExactlyTheGivenOptionsInOrder) {
  struct Case {
    const Service* service;
    std::string key;
    std::string params;
    std::string target;
  };
  const std::string plain = "url=https%3A%2F%2Fe.com";
  const Case cases[] = {
      // scraperapi: always four pairs, defaults filled in.
      {&scraperapi, "test-key", R"({"url":"https://e.com"})",
       "/?api_key=test-key&" + plain + "&render=false&country_code=us"},
      {&scraperapi, "test-key", R"({"url":"https://e.com","render_js":true,"country":"de"})",
       "/?api_key=test-key&" + plain + "&render=true&country_code=de"},
      {&scraperapi, "test-key", R"({"url":"https://e.com","render_js":false,"country":"UK"})",
       "/?api_key=test-key&" + plain + "&render=false&country_code=UK"},
      {&scraperapi, "test-key", R"({"url":"https://e.com","render_js":"true","country":7})",
       "/?api_key=test-key&" + plain + "&render=false&country_code=us"},
      {&scraperapi, "test-key", R"({"url":"https://e.com","render_js":1,"country":""})",
       "/?api_key=test-key&" + plain + "&render=false&country_code="},
      {&scraperapi, "test-key", R"({"url":"https://e.com","render_js":null,"country":null})",
       "/?api_key=test-key&" + plain + "&render=false&country_code=us"},
      {&scraperapi, "test-key", R"({"url":"https://e.com","country":["de"],"extra":1})",
       "/?api_key=test-key&" + plain + "&render=false&country_code=us"},
      {&scraperapi, "test-key", std::string(R"({"url":")") + tricky_url + R"("})",
       std::string("/?api_key=test-key&url=") + tricky_encoded + "&render=false&country_code=us"},
      {&scraperapi, "k y&z=1", R"({"url":"","country":"a&b"})",
       "/?api_key=k+y%26z%3D1&url=&render=false&country_code=a%26b"},
      // scrapfly: two to five pairs, only what was given.
      {&scrapfly, "test-key", R"({"url":"https://e.com"})", "/scrape?key=test-key&" + plain},
      {&scrapfly, "test-key", R"({"url":"https://e.com","render_js":false})",
       "/scrape?key=test-key&" + plain},
      {&scrapfly, "test-key", R"({"url":"https://e.com","render_js":"true"})",
       "/scrape?key=test-key&" + plain},
      {&scrapfly, "test-key", R"({"url":"https://e.com","render_js":true})",
       "/scrape?key=test-key&" + plain + "&render_js=true"},
      {&scrapfly, "test-key",
       R"({"proxy_pool":"residential","country":"US","render_js":true,"url":"https://e.com"})",
       "/scrape?key=test-key&" + plain + "&render_js=true&country=US&proxy_pool=residential"},
      {&scrapfly, "test-key", R"({"url":"https://e.com","country":"us"})",
       "/scrape?key=test-key&" + plain + "&country=us"},
      {&scrapfly, "test-key", R"({"url":"https://e.com","proxy_pool":"datacenter"})",
       "/scrape?key=test-key&" + plain + "&proxy_pool=datacenter"},
      {&scrapfly, "test-key", R"({"url":"https://e.com","country":"","proxy_pool":""})",
       "/scrape?key=test-key&" + plain + "&country=&proxy_pool="},
      {&scrapfly, "test-key", R"({"url":"https://e.com","country":1,"proxy_pool":null})",
       "/scrape?key=test-key&" + plain},
      {&scrapfly, "test-key", std::string(R"({"url":")") + tricky_url + R"("})",
       std::string("/scrape?key=test-key&url=") + tricky_encoded},
      {&scrapfly, "k y&z=1", R"({"url":"","proxy_pool":"a b"})",
       "/scrape?key=k+y%26z%3D1&url=&proxy_pool=a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service->name) + " " + c.params);
    MockProvider mock;
    mock.on(c.service->path, c.service->page_answer(200, "ok"));
    BrokerHarness harness(c.service->provider, mock, c.key);
    EXPECT_EQ(show(call(harness, *c.service, c.params)), result_text("ok", 200));
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, "");
    // The key travels in the query only.
    for (const auto& [name, value] : seen[0].headers) {
      EXPECT_EQ(value.find(c.key), std::string::npos) << name;
    }
  }
}

// What both services do alike with the provider's answer, given the page text (sent as each
// provider sends it) or, for error statuses, a raw body.
TEST(ScrapeBrokersTest, AnswersMapAlikeOnBothServices) {
  enum class Expect { Result, ApiError, Unreadable };
  struct Case {
    const char* name;
    unsigned status;
    std::string text;  // page text for 2xx, raw body otherwise
    bool cut_mid_body;
    Expect expect;
    std::string want;  // Result: the content; ApiError: the body quoted by a quoting service
  };
  const std::string a50000(50000, 'a');
  const Case cases[] = {
      {"page", 200, "<html><body>hi</body></html>", false, Expect::Result,
       "<html><body>hi</body></html>"},
      {"non-ASCII and control characters", 200, "caf\xc3\xa9 \xe2\x82\xac\n\t\"\\", false,
       Expect::Result, "caf\xc3\xa9 \xe2\x82\xac\n\t\"\\"},
      {"empty page", 200, "", false, Expect::Result, ""},
      {"201 keeps its status", 201, "made", false, Expect::Result, "made"},
      {"299 is still a success", 299, "edge", false, Expect::Result, "edge"},
      // The cut: 50,000 bytes kept whole, one more gets the note with the full length.
      {"exactly 50,000 bytes", 200, a50000, false, Expect::Result, a50000},
      {"50,001 bytes", 200, a50000 + "b", false, Expect::Result, a50000 + note(50001)},
      {"far longer", 200, repeat("0123456789", 12000), false, Expect::Result,
       repeat("0123456789", 5000) + note(120000)},
      {"two-byte character ending at 50,000", 200, std::string(49998, 'a') + "\xc3\xa9" + "b",
       false, Expect::Result, std::string(49998, 'a') + "\xc3\xa9" + note(50001)},
      {"two-byte character across 50,000", 200, std::string(49999, 'a') + "\xc3\xa9" + "b", false,
       Expect::Result, std::string(49999, 'a') + note(50002)},
      {"three-byte character across 50,000", 200, std::string(49998, 'a') + "\xe2\x82\xac", false,
       Expect::Result, std::string(49998, 'a') + note(50001)},
      {"four-byte character across 50,000", 200, std::string(49997, 'a') + "\xf0\x9f\x98\x80" + "z",
       false, Expect::Result, std::string(49997, 'a') + note(50002)},
      {"all multi-byte", 200, repeat("\xe2\x82\xac", 20000), false, Expect::Result,
       repeat("\xe2\x82\xac", 16666) + note(60000)},
      // Statuses outside 200..299.
      {"300 without a location", 300, "choose", false, Expect::ApiError, "choose"},
      {"403 with a JSON body", 403, R"({"message":"Invalid API key"})", false, Expect::ApiError,
       R"({"message":"Invalid API key"})"},
      {"404", 404, "not found", false, Expect::ApiError, "not found"},
      {"500 with an empty body", 500, "", false, Expect::ApiError, ""},
      {"500 whose body is cut", 500, std::string(4000, 'e'), true, Expect::ApiError, ""},
      {"2xx whose body is cut", 200, std::string(4000, 'p'), true, Expect::Unreadable, ""},
  };
  for (const Service* s : both) {
    MockProvider mock;
    BrokerHarness harness(s->provider, mock);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s->name) + ": " + c.name);
      Answer answer = c.status >= 200 && c.status <= 299 ? s->page_answer(c.status, c.text)
                                                         : Answer::of(c.status, c.text);
      mock.on(s->path, c.cut_mid_body ? answer.cut_mid_body() : answer);
      std::string want = c.expect == Expect::Result     ? result_text(c.want, c.status)
                         : c.expect == Expect::ApiError ? api_error(*s, c.status, c.want)
                                                        : s->unreadable;
      EXPECT_EQ(show(call(harness, *s, R"({"url":"https://e.com"})")), want);
    }
  }
}

// Failures before a usable answer: the URL named is the provider URL without its query (which
// holds the key).
TEST(ScrapeBrokersTest, TransportFailuresAndTimeLimits) {
  using namespace std::chrono_literals;
  enum class Want { SendFailed, RedirectFailed, Unreadable };
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: nothing listens at the origin
    std::optional<std::chrono::milliseconds> limit;
    Want want;
  };
  for (const Service* s : both) {
    const Case cases[] = {
        {"nothing listens", std::nullopt, std::nullopt, Want::SendFailed},
        {"closed before the head", Answer::of(200).cut_before_head(), std::nullopt,
         Want::SendFailed},
        {"redirect to plain http", Answer::redirect(302, "http://127.0.0.1:1/page"), std::nullopt,
         Want::RedirectFailed},
        {"time limit before the head", s->page_answer(200, "late").delayed(30s), 1000ms,
         Want::SendFailed},
        {"time limit while reading the body",
         s->page_answer(200, std::string(60, 's')).trickled(1, 500ms), 1000ms, Want::Unreadable},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s->name) + ": " + c.name);
      MockProvider mock;
      if (c.answer) mock.on(s->path, *c.answer);
      std::string origin = c.answer ? mock.origin() : "https://127.0.0.1:1";
      BrokerHarness harness(s->provider, mock, "secret-key", c.limit, origin);
      std::string url = origin + s->path;
      std::string want =
          c.want == Want::SendFailed
              ? "-32603: Request failed: error sending request for url (" + url + ")"
          : c.want == Want::RedirectFailed
              ? "-32603: Request failed: error following redirect for url (" + url + ")"
              : s->unreadable;
      EXPECT_EQ(show(call(harness, *s, R"({"url":"https://e.com"})")), want);
    }
  }
}

TEST(ScraperApiTest, BodyIsDecodedLossilyAndCountedAfterDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"lone invalid bytes", std::string("a\xff\xfe") + "b", "a" + fffd + fffd + "b"},
      {"truncated sequence", std::string("x\xe2\x82") + "y", "x" + fffd + "y"},
      {"overlong encoding", "\xc0\xaf", fffd + fffd},
      // 20,000 raw bytes grow to 60,000 once decoded, so they are cut.
      {"replacements count three bytes", std::string(20000, '\xff'),
       repeat(fffd, 16666) + note(60000)},
      {"replacement across 50,000", std::string(49999, 'a') + "\xff" + "b",
       std::string(49999, 'a') + note(50003)},
  };
  MockProvider mock;
  BrokerHarness harness(scraperapi.provider, mock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.on("/", Answer::of(200, c.body));
    EXPECT_EQ(show(call(harness, scraperapi, R"({"url":"u"})")), result_text(c.content, 200));
  }
}

TEST(ScraperApiTest, EmptyNoContentAnswerIsAResult) {
  MockProvider mock;
  mock.on("/", Answer::of(204));
  BrokerHarness harness(scraperapi.provider, mock);
  EXPECT_EQ(show(call(harness, scraperapi, R"({"url":"u"})")),
            R"({"content":"","status_code":204})");
}

TEST(ScraperApiTest, ErrorBodyIsNotRead) {
  using namespace std::chrono_literals;
  MockProvider mock;
  // A body that takes ten seconds to arrive in full: reading it would leave nothing abandoned.
  mock.on("/", Answer::of(500, std::string(20, 'e')).trickled(1, 500ms));
  BrokerHarness harness(scraperapi.provider, mock);
  EXPECT_EQ(show(call(harness, scraperapi, R"({"url":"u"})")), "-32603: API error: 500");
  EXPECT_TRUE(mock.wait_abandoned(1));
}

TEST(ScrapflyTest, PageTextComesOnlyFromResultContent) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string want;
  };
  const std::string unparsable = "-32603: Failed to parse response: error decoding response body";
  const Case cases[] = {
      {"no result", 200, "{}", R"({"content":"","status_code":200})"},
      {"result null", 200, R"({"result":null})", R"({"content":"","status_code":200})"},
      {"result a string", 200, R"({"result":"page"})", R"({"content":"","status_code":200})"},
      {"content a number", 200, R"({"result":{"content":5}})",
       R"({"content":"","status_code":200})"},
      {"content an object", 200, R"({"result":{"content":{"html":"x"}}})",
       R"({"content":"","status_code":200})"},
      {"content at the top", 200, R"({"content":"x"})", R"({"content":"","status_code":200})"},
      {"an array", 200, R"([{"result":{"content":"x"}}])", R"({"content":"","status_code":200})"},
      {"inner status ignored", 202,
       R"({"result":{"content":"x","status_code":500},"status":"DONE"})",
       R"({"content":"x","status_code":202})"},
      {"escapes decoded", 200, R"({"result":{"content":"a\u00e9\n\"b"}})",
       "{\"content\":\"a\xc3\xa9\\n\\\"b\",\"status_code\":200}"},
      {"HTML instead of JSON", 200, "<html>blocked</html>", unparsable},
      {"empty 204", 204, "", unparsable},
      {"invalid UTF-8 inside the JSON", 200, "{\"result\":{\"content\":\"a\xff\"}}", unparsable},
      {"trailing text after the JSON", 200, R"({"result":{"content":"x"}} more)", unparsable},
      // Error bodies are quoted whole, decoded lossily, never cut.
      {"error body decoded lossily", 502, "bad \xff gateway",
       "-32603: API error: 502 - bad \xef\xbf\xbd gateway"},
      {"long error body kept whole", 429, std::string(60000, 'r'),
       "-32603: API error: 429 - " + std::string(60000, 'r')},
  };
  MockProvider mock;
  BrokerHarness harness(scrapfly.provider, mock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock.on("/scrape", Answer::json(c.status, c.body));
    EXPECT_EQ(show(call(harness, scrapfly, R"({"url":"u"})")), c.want);
  }
}

}  // namespace
