// Provider answers too large to hold, over the five brokers and through the real server binary:
// a body without end, one announced far past the limit, and bodies that together pass the
// process's cap each end their call as an unreadable body, in the broker's own words, while the
// server's memory stays bounded and the service answers its next call as before. A body of
// exactly the limit is still read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_caps.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"
#include "support/probes.hpp"
#include "support/server.hpp"

using namespace zelk::test;

namespace {

// One method of each broker, with an exchange just big enough to show a normal answer.
struct Row {
  const char* service;     // short socket name
  const char* method;      //
  const char* params;      //
  const char* path;        // provider path the mock answers on
  const char* answer;      // a 2xx provider body...
  const char* result;      // ...and the result it maps to
  const char* unreadable;  // the failure message of a body that cannot be read
  const char* status_500;  // the failure message of a 500 answer whose body is not read
};

const char* const unparsable = "Failed to parse response: error decoding response body";

const Row rows[] = {
    {"exa", "exa.search", R"({"query":"q"})", "/search",
     R"({"results":[{"url":"https://a/","title":"A","score":1}]})",
     R"({"results":[{"score":1.0,"title":"A","url":"https://a/"}]})", unparsable, nullptr},
    {"serpapi", "serpapi.search", R"({"query":"q"})", "/search",
     R"({"organic_results":[{"title":"T","link":"L","snippet":"S"}]})",
     R"({"results":[{"snippet":"S","title":"T","url":"L"}]})", unparsable,
     "API error: 500 Internal Server Error"},
    {"serper", "serper.search", R"({"query":"q"})", "/search",
     R"({"organic":[{"title":"T","link":"L","snippet":"S"}]})",
     R"({"results":[{"snippet":"S","title":"T","url":"L"}]})", unparsable,
     "API error: 500 Internal Server Error"},
    {"scraperapi", "scraperapi.scrape", R"({"url":"https://e.com/"})", "/", "<p>hi</p>",
     R"({"content":"<p>hi</p>","status_code":200})",
     "Failed to read response: error decoding response body", "API error: 500"},
    {"scrapfly", "scrapfly.scrape", R"({"url":"https://e.com/"})", "/scrape",
     R"({"result":{"content":"<p>hi</p>"}})", R"({"content":"<p>hi</p>","status_code":200})",
     unparsable, nullptr},
};

// What a provider sends for one case.
enum class Kind { Endless, EndlessError, Announced100MiB, Body16MiB };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Endless:
      return "endless body";
    case Kind::EndlessError:
      return "endless 500 body";
    case Kind::Announced100MiB:
      return "Content-Length of 100 MiB";
    case Kind::Body16MiB:
      return "16 MiB body";
  }
  return "?";
}

Answer answer_of(Kind kind) {
  switch (kind) {
    case Kind::Endless:
      return Answer::of(200, std::string(64 << 10, 'x')).repeated_endlessly();
    case Kind::EndlessError:
      return Answer::of(500, std::string(64 << 10, 'x')).repeated_endlessly();
    case Kind::Announced100MiB:
      return Answer::json(200, "{}").with_header("Content-Length", "104857600");
    case Kind::Body16MiB:
      return Answer::json(200, std::string(16 << 20, ' '));
  }
  return Answer::of(500);
}

std::string call(const Row& row, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + row.method +
         R"(","params":)" + row.params + "}";
}

std::string success(int id, std::string_view result) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) +
         "}";
}

std::string failure(int id, std::string_view message) {
  return R"({"error":{"code":-32603,"message":")" + std::string(message) + R"("},"id":)" +
         std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// The process's peak resident memory (VmHWM) in bytes; 0 when it cannot be read.
std::size_t peak_memory(pid_t pid) {
  const long kib = proc_status(pid).vm_hwm_kb;
  return kib > 0 ? static_cast<std::size_t>(kib) * 1024 : 0;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The byte-cap warn line of a service, up to the limit.
std::string cap_line(const Row& row, std::string_view cap) {
  return " WARN zelk_broker_server::provider: provider answer ended at a byte cap "
         "service=zelk_broker_" +
         std::string(row.service) + " cap=\"" + std::string(cap) + "\" limit=";
}

// Every broker pointed at a mock of its own, warn lines on.
class BoundedAnswers : public ::testing::Test {
 protected:
  BoundedAnswers() {
    for (const Row& row : rows) mocks_.emplace(row.service, std::make_unique<MockProvider>());
  }

  std::vector<Mocked> brokers() const {
    std::vector<Mocked> out;
    for (const Row& row : rows) out.push_back({row.service, mocks_.at(row.service).get()});
    return out;
  }
  Env env() const { return {{"LOG_FILTER", "warn"}, {"NO_COLOR", "1"}}; }

  // Runs each kind on each row: the call fails with `expected(row, kind)`, and the service's
  // next call is answered normally. Returns the server's peak memory.
  template <class Expected>
  std::size_t run_cases(ServerProcess& server, const std::vector<Kind>& kinds, Expected expected) {
    int id = 0;
    for (const Row& row : rows) {
      MockProvider& mock = *mocks_.at(row.service);
      for (Kind kind : kinds) {
        SCOPED_TRACE(std::string(row.method) + ", " + kind_name(kind));
        mock.on(row.path, answer_of(kind));
        const std::size_t abandoned = mock.abandoned();
        ++id;
        EXPECT_EQ(rpc(server.socket(row.service), call(row, id)), failure(id, expected(row, kind)));
        // The server closed the connection of an endless answer rather than read on.
        if (kind == Kind::Endless || kind == Kind::EndlessError) {
          EXPECT_TRUE(mock.wait_abandoned(abandoned + 1, 30s));
        }
        mock.on(row.path, Answer::of(200, row.answer));
        ++id;
        EXPECT_EQ(rpc(server.socket(row.service), call(row, id)), success(id, row.result));
      }
    }
    EXPECT_TRUE(server.running());
    return peak_memory(server.pid());
  }

  std::map<std::string, std::unique_ptr<MockProvider>> mocks_;
};

// The most the server may hold while the cases run. AddressSanitizer keeps freed blocks in
// quarantine (256 MiB by default) and pads each block, so there the bound is looser; an answer
// read without a limit still passes it within seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t peak_limit = std::size_t{1} << 30;
#else
constexpr std::size_t peak_limit = std::size_t{256} << 20;
#endif

// One answer's limit: an endless body (of any status whose body the broker reads) and a body
// announced at 100 MiB fail as unreadable, each with its warn line; a 500 whose body the broker
// does not quote fails by its status alone. The server never comes near holding what was sent.
TEST_F(BoundedAnswers, AnswersPastTheLimitFailAsUnreadableBodies) {
  MockServer server(brokers(), env());
  const std::size_t peak = run_cases(
      server, {Kind::Endless, Kind::EndlessError, Kind::Announced100MiB},
      [](const Row& row, Kind kind) -> std::string {
        return kind == Kind::EndlessError && row.status_500 ? row.status_500 : row.unreadable;
      });
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, peak_limit);

  const std::string out = server.stdout_text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    EXPECT_EQ(count(out, cap_line(row, "answer body") + "67108864\n"), row.status_500 ? 2u : 3u)
        << out;
  }
}

// One answer's limit is inclusive: a body of exactly 64 MiB, announced by its Content-Length, is
// read whole and mapped on every broker, without a warn line. The usual answer is padded with
// blanks, which end a JSON body; a scraped page is quoted up to its first 50000 bytes, with the
// total it had.
TEST_F(BoundedAnswers, AnswerOfExactlyTheLimitIsRead) {
  MockServer server(brokers(), env());
  int id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    const std::string usual = row.answer;
    const std::string padded =
        usual + std::string(zelk::caps::answer_body_limit - usual.size(), ' ');
    std::string result = row.result;
    if (auto at = result.find(usual); at != std::string::npos) {
      result.replace(at, usual.size(),
                     padded.substr(0, 50000) + "...\\n\\n[Content truncated, " +
                         std::to_string(padded.size()) + " total bytes]");
    }
    mocks_.at(row.service)
        ->on(row.path,
             Answer::of(200, padded).with_header("Content-Length", std::to_string(padded.size())));
    ++id;
    const std::string got = rpc(server.socket(row.service), call(row, id));
    // (Not compared with EXPECT_EQ, which would print 64 MiB on a failure.)
    EXPECT_TRUE(got == success(id, result)) << got.size() << " bytes: " << got.substr(0, 300);
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(count(server.stdout_text(), "byte cap"), 0u) << server.stdout_text();
}

// The process's cap on the provider bodies held at once (lowered to 8 MiB through the test
// hook): a 16 MiB body, well within one answer's limit, fails as unreadable on every broker.
TEST_F(BoundedAnswers, BodiesPastTheProcessCapFailAsUnreadableBodies) {
  Env e = env();
  e.emplace_back("ZELK_TEST_PROVIDER_BODIES_CAP", std::to_string(8 << 20));
  MockServer server(brokers(), e);
  run_cases(server, {Kind::Body16MiB}, [](const Row& row, Kind) { return row.unreadable; });

  const std::string out = server.stdout_text();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    EXPECT_EQ(count(out, cap_line(row, "provider bodies") + "8388608\n"), 1u) << out;
  }
}

}  // namespace
