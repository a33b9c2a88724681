// Pacing through the server binary, against the mock provider: the rate and concurrency limits
// as the provider sees them, a hang-up while waiting, the longest wait, a 429 waited out, the
// time limit, bad values at start, and GET /usage.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brokers/ping.hpp"
#include "http/routes.hpp"
#include "support/broker_harness.hpp"
#include "support/exa_service.hpp"
#include "support/mock_provider.hpp"
#include "support/server.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

// A provider answer naming the query, and the result the server makes of it.
Answer found(const std::string& query) {
  return Answer::json(200, R"({"results":[{"title":")" + query + R"(","url":"https://)" + query +
                               R"(/","score":1}]})");
}
std::string found_envelope(const std::string& query) {
  return R"({"id":1,"jsonrpc":"2.0","result":{"results":[{"score":1.0,"title":")" + query +
         R"(","url":"https://)" + query + R"(/"}]}})";
}
std::string failure_envelope(const std::string& message) {
  return R"({"error":{"code":-32603,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// Every body sent at once, each on a connection of its own; the answers in the same order.
std::vector<std::string> call_all(const std::string& socket,
                                  const std::vector<std::string>& bodies) {
  std::vector<std::string> answers(bodies.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = rpc(socket, bodies[i]); });
  for (auto& t : callers) t.join();
  return answers;
}

// Polls until `done` holds; false after a bound meant only to stop a test that would hang.
bool eventually(const std::function<bool()>& done) {
  auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string usage(const ServerProcess& server, const char* service = "exa") {
  return http_request(server.socket(service), "GET", "/usage").body;
}

// The arrival times at the mock, in order; with `counted`, only those of calls whose query it
// takes.
std::vector<Clock::time_point> arrivals(const MockProvider& mock,
                                        std::function<bool(const std::string&)> counted = {}) {
  std::vector<Clock::time_point> at;
  for (const Recorded& r : mock.requests())
    if (!counted || counted(query_of(r))) at.push_back(r.at);
  std::sort(at.begin(), at.end());
  return at;
}

// What the network adds between the server starting a call and the mock reading it (a fresh
// TLS handshake for the first calls, a loaded machine): starts the server spaced by a full
// window may arrive this much closer together.
constexpr auto transit = std::chrono::milliseconds(250);

TEST(PacedServer, RateLimitKeepsEverySlidingWindowWithinItsCount) {
  MockProvider mock;
  mock.on("/search", [](const Recorded& r) { return found(query_of(r)); });
  ServerProcess server(exa_env(mock, {{"EXA_RATE_LIMIT", "5/s"}}));
  // A window's worth of calls first opens the connections to the provider: under load (a
  // sanitizer build on a busy machine) a fresh TLS handshake can hold a start back by more than
  // `transit`, bunching it up with later ones at the mock.
  for (const std::string& answer :
       call_all(server.socket("exa"), std::vector<std::string>(5, search("warm"))))
    EXPECT_EQ(answer, found_envelope("warm"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(search("q" + std::to_string(i)));
  auto answers = call_all(server.socket("exa"), bodies);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i], found_envelope("q" + std::to_string(i)));

  auto at = arrivals(mock, [](const std::string& query) { return query != "warm"; });
  ASSERT_EQ(at.size(), 20u);
  // No second holds six starts: any six in a row span a whole window.
  for (std::size_t i = 0; i + 5 < at.size(); ++i)
    EXPECT_GE(at[i + 5] - at[i], std::chrono::seconds(1) - transit) << "starts " << i << "..";
  EXPECT_GE(at.back() - at.front(), std::chrono::seconds(3) - transit);
}

// Calls keep flowing at the full rate: 30 at 10/s reach the provider within about two seconds;
// one start per second once the first ten had gone (a window stuck on its oldest start) would
// take twenty. The bound sits far from both.
TEST(PacedServer, RateLimitLetsCallsFlowAtTheFullRate) {
  constexpr int calls = 30;
  MockProvider mock;
  mock.on("/search", [](const Recorded& r) { return found(query_of(r)); });
  ServerProcess server(exa_env(mock, {{"EXA_RATE_LIMIT", "10/s"}}));
  std::vector<std::string> bodies;
  for (int i = 0; i < calls; ++i) bodies.push_back(search("q" + std::to_string(i)));
  auto answers = call_all(server.socket("exa"), bodies);
  for (int i = 0; i < calls; ++i) EXPECT_EQ(answers[i], found_envelope("q" + std::to_string(i)));

  auto at = arrivals(mock);
  ASSERT_EQ(at.size(), static_cast<std::size_t>(calls));
  const auto took = at.back() - at.front();
  EXPECT_LT(took, std::chrono::seconds(8))
      << "calls crawled: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

TEST(PacedServer, ConcurrencyLimitHoldsTheProviderToItsCount) {
  MockProvider mock;
  mock.on("/search", [](const Recorded& r) {
    return found(query_of(r)).delayed(std::chrono::milliseconds(300));
  });
  ServerProcess server(exa_env(mock, {{"EXA_MAX_CONCURRENT", "2"}}));
  std::vector<std::string> bodies;
  for (int i = 0; i < 8; ++i) bodies.push_back(search("q" + std::to_string(i)));
  auto answers = call_all(server.socket("exa"), bodies);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], found_envelope("q" + std::to_string(i)));
  EXPECT_EQ(mock.requests().size(), 8u);
  EXPECT_EQ(mock.most_answering(), 2u);
}

// One call held at the provider for `hold`, the rest answered at once.
void one_slow_call(MockProvider& mock, std::chrono::milliseconds hold) {
  mock.on("/search", [hold](const Recorded& r) {
    auto query = query_of(r);
    return query == "slow" ? found(query).delayed(hold) : found(query);
  });
}

TEST(PacedServer, CallerHangingUpWhileWaitingLeavesTheQueueAndIsNeverSent) {
  MockProvider mock;
  one_slow_call(mock, std::chrono::milliseconds(2000));
  ServerProcess server(exa_env(mock, {{"EXA_MAX_CONCURRENT", "1"}}));
  std::string slow;
  std::thread first([&] { slow = rpc(server.socket("exa"), search("slow")); });
  ASSERT_TRUE(mock.wait_requests(1));

  int fd = connect_unix(server.socket("exa"));
  ASSERT_GE(fd, 0);
  const std::string body = search("waiting");
  send_all(fd,
           "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(eventually([&] { return usage(server).ends_with(R"("waiting":1})"); }));
  ::close(fd);
  // It leaves at once, while the first call still holds the only turn.
  ASSERT_TRUE(eventually([&] { return usage(server).ends_with(R"("waiting":0})"); }));
  EXPECT_EQ(mock.answering(), 1u);

  first.join();
  EXPECT_EQ(slow, found_envelope("slow"));
  // The turn it would have had goes to the next call.
  EXPECT_EQ(rpc(server.socket("exa"), search("next")), found_envelope("next"));
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(query_of(seen[0]), "slow");
  EXPECT_EQ(query_of(seen[1]), "next");
  EXPECT_THAT(usage(server), HasSubstr(R"("outcomes":{"cancelled":1,"ok":2})"));
}

// An /rpc call sent on a connection of its own and left open for its answer; closing the
// descriptor hangs up.
int open_call(const std::string& socket, const std::string& body) {
  int fd = connect_unix(socket);
  if (fd >= 0)
    send_all(fd,
             "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  return fd;
}

// The body of the answer on an open call's connection; empty when none came.
std::string answer_on(int fd) {
  std::string buffer;
  auto r = read_response(fd, buffer);
  return r ? r->body : std::string();
}

// Polls /usage until `n` calls wait for a turn; a failure naming how the server ended, should it
// end meanwhile.
::testing::AssertionResult reaches_waiting(ServerProcess& server, int n) {
  const std::string tail = R"("waiting":)" + std::to_string(n) + "}";
  const bool reached = eventually([&] {
    if (!server.running()) return true;
    try {
      return usage(server).ends_with(tail);
    } catch (const std::runtime_error&) {
      return false;  // going down: the next look sees it
    }
  });
  if (auto status = server.wait_exit(std::chrono::milliseconds(0)))
    return ::testing::AssertionFailure()
           << "the server ended with status " << *status << "; stderr: " << server.stderr_text();
  if (!reached) return ::testing::AssertionFailure() << "never " << n << " waiting";
  return ::testing::AssertionSuccess();
}

// A server whose one turn (EXA_MAX_CONCURRENT=1) is held by a call the mock answers only after
// 30 s, so that calls made after it wait; `slow` is that call's connection.
struct HeldTurn {
  HeldTurn() {
    one_slow_call(mock, std::chrono::milliseconds(30'000));
    slow = open_call(server.socket("exa"), search("slow"));
  }
  bool ready() { return slow >= 0 && mock.wait_requests(1); }
  MockProvider mock;
  ServerProcess server{exa_env(mock, {{"EXA_MAX_CONCURRENT", "1"}})};
  int slow = -1;
};

// Three callers wait behind a slow call; one of them hangs up, from the head, the middle or the
// end of the line. It alone leaves, the server carries on, and once the slow call's caller hangs
// up too the other two are sent in their order.
TEST(PacedServer, HangUpFromAnyPlaceInTheQueueLeavesTheRestInOrder) {
  const std::vector<std::string> names = {"a", "b", "c"};
  for (std::size_t leaving = 0; leaving < names.size(); ++leaving) {
    SCOPED_TRACE("hanging up: " + names[leaving]);
    HeldTurn held;
    ASSERT_TRUE(held.ready());
    auto& [mock, server, slow] = held;
    std::vector<int> fds;
    for (const std::string& name : names) {
      fds.push_back(open_call(server.socket("exa"), search(name)));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(reaches_waiting(server, static_cast<int>(fds.size())));
    }

    ::close(fds[leaving]);
    ASSERT_TRUE(reaches_waiting(server, 2));
    ::close(slow);
    std::vector<std::string> sent = {"slow"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i == leaving) continue;
      EXPECT_EQ(answer_on(fds[i]), found_envelope(names[i]));
      ::close(fds[i]);
      sent.push_back(names[i]);
    }
    std::vector<std::string> seen;
    for (const Recorded& r : mock.requests()) seen.push_back(query_of(r));
    EXPECT_EQ(seen, sent);
    EXPECT_THAT(usage(server), HasSubstr(R"("outcomes":{"cancelled":2,"ok":2})"));
  }
}

// A crowd of callers waiting behind a slow call hang up together: the server stays up, nobody
// is left waiting, and the next call is served.
TEST(PacedServer, CrowdHangingUpTogetherLeavesTheQueue) {
  constexpr int crowd = 100;
  HeldTurn held;
  ASSERT_TRUE(held.ready());
  auto& [mock, server, slow] = held;
  std::vector<int> fds;
  for (int i = 0; i < crowd; ++i) {
    fds.push_back(open_call(server.socket("exa"), search("w" + std::to_string(i))));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(reaches_waiting(server, crowd));

  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(reaches_waiting(server, 0));
  ::close(slow);
  EXPECT_EQ(rpc(server.socket("exa"), search("next")), found_envelope("next"));
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(query_of(seen[1]), "next");
  EXPECT_THAT(usage(server), HasSubstr(R"("outcomes":{"cancelled":101,"ok":1})"));
}

TEST(PacedServer, CallWaitingPastMaxWaitIsRefusedNamingTheVariablesAndNotSent) {
  MockProvider mock;
  one_slow_call(mock, std::chrono::milliseconds(2000));
  ServerProcess server(exa_env(mock, {{"EXA_MAX_CONCURRENT", "1"},
                                      {"EXA_MAX_WAIT", "500ms"},
                                      {"LOG_FILTER", "info"},
                                      {"NO_COLOR", "1"}}));
  std::thread first([&] { rpc(server.socket("exa"), search("slow")); });
  ASSERT_TRUE(mock.wait_requests(1));

  auto asked = Clock::now();
  std::string refused = rpc(server.socket("exa"), search("late"));
  auto waited = Clock::now() - asked;
  EXPECT_EQ(refused,
            failure_envelope("Rate limited: no turn within 500 ms (EXA_MAX_CONCURRENT=1)"));
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(mock.requests().size(), 1u);  // and the first call still holds its turn
  EXPECT_EQ(mock.answering(), 1u);
  first.join();
  EXPECT_EQ(mock.requests().size(), 1u);

  // One line as calls start to wait, one as the queue empties, one per refused call.
  const std::string log = server.stdout_text();
  EXPECT_THAT(log, HasSubstr("INFO zelk_broker_server::pacing: holding calls back "
                             "service=zelk_broker_exa (EXA_MAX_CONCURRENT=1)"));
  EXPECT_THAT(log, HasSubstr(" WARN zelk_broker_server::pacing: call refused: no turn within "
                             "500 ms service=zelk_broker_exa"));
  EXPECT_THAT(log, HasSubstr("INFO zelk_broker_server::pacing: queue empty again "
                             "service=zelk_broker_exa waited=1"));
}

TEST(PacedServer, TooManyRequestsIsWaitedOutAndSentOnceMoreFirstInLine) {
  MockProvider mock;
  std::atomic<int> answered{0};
  mock.on("/search", [&answered](const Recorded& r) {
    if (answered++ == 0)
      return Answer::json(429, R"({"error":"slow down"})").with_header("Retry-After", "1");
    return found(query_of(r) + "-again");
  });
  // One at a time, so that the order of the provider's calls is the order of the turns.
  ServerProcess server(exa_env(mock, {{"EXA_MAX_CONCURRENT", "1"}}));
  std::string a, b;
  std::thread first([&] { a = rpc(server.socket("exa"), search("a")); });
  // Once the server has the 429, a second call must wait for the hold-off too.
  ASSERT_TRUE(eventually([&] { return usage(server).find(R"("429":1)") != std::string::npos; }));
  std::thread second([&] { b = rpc(server.socket("exa"), search("b")); });
  first.join();
  second.join();
  EXPECT_EQ(a, found_envelope("a-again"));
  EXPECT_EQ(b, found_envelope("b-again"));

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(query_of(seen[0]), "a");
  EXPECT_EQ(query_of(seen[1]), "a");  // the call that got the 429 goes first
  EXPECT_EQ(query_of(seen[2]), "b");
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(1));
  EXPECT_GE(seen[2].at - seen[0].at, std::chrono::seconds(1));
  EXPECT_THAT(usage(server), HasSubstr(R"("provider_statuses":{"200":2,"429":1})"));
}

// `t` as an HTTP date in its preferred form (IMF-fixdate): "Fri, 18 Dec 2026 10:00:00 GMT".
std::string http_date(std::chrono::sys_seconds t) {
  const std::time_t at = t.time_since_epoch().count();
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The hold-off after a 429 lasts as long as the provider's Retry-After asks, in seconds or as a
// date; both ask for longer than the one second an unreadable value gets.
TEST(PacedServer, TooManyRequestsHoldsOffAsLongAsRetryAfterAsks) {
  using std::chrono::milliseconds;
  using SystemTime = std::chrono::system_clock::time_point;
  struct Case {
    const char* form;
    // The header's value for a 429 answered at a time, and the wait it asks for.
    std::function<std::pair<std::string, milliseconds>(SystemTime)> asks;
  };
  const Case cases[] = {
      {"seconds",
       [](SystemTime) {
         return std::pair{std::string("2"), milliseconds(2000)};
       }},
      {"HTTP date",
       [](SystemTime now) {
         const auto at = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(4);
         return std::pair{http_date(at), std::chrono::ceil<milliseconds>(at - now)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    MockProvider mock;
    std::mutex m;
    int answered = 0;
    milliseconds asked{0};
    std::string value;
    mock.on("/search", [&](const Recorded& r) {
      std::lock_guard lock(m);
      if (answered++ > 0) return found(query_of(r));
      std::tie(value, asked) = c.asks(std::chrono::system_clock::now());
      return Answer::json(429, R"({"error":"slow down"})").with_header("Retry-After", value);
    });
    ServerProcess server(exa_env(mock, {{"EXA_MAX_CONCURRENT", "1"}}));
    EXPECT_EQ(rpc(server.socket("exa"), search("a")), found_envelope("a"));
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::lock_guard lock(m);
    // A little slack: a date is read against the server's wall clock, the gap is measured on the
    // mock's steady one.
    EXPECT_GE(seen[1].at - seen[0].at, asked - milliseconds(50)) << "Retry-After: " << value;
  }
}

TEST(PacedServer, SecondTooManyRequestsIsAnsweredAsWithoutPacing) {
  MockProvider mock;
  mock.on("/search", Answer::json(429, R"({"error":"slow down"})").with_header("Retry-After", "1"));
  const std::string today =
      failure_envelope(R"(API error: 429 Too Many Requests - {\"error\":\"slow down\"})");
  {
    ServerProcess server(exa_env(mock, {{"EXA_RATE_LIMIT", "10/s"}}));
    EXPECT_EQ(rpc(server.socket("exa"), search("a")), today);
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(1));
  }
  // Without a limit the first 429 is the answer.
  ServerProcess unpaced(exa_env(mock, {}));
  EXPECT_EQ(rpc(unpaced.socket("exa"), search("a")), today);
  EXPECT_EQ(mock.requests().size(), 3u);
}

TEST(PacedServer, TimeoutVariableReplacesTheBuiltInTimeLimit) {
  MockProvider mock;
  mock.on("/search", found("q").delayed(std::chrono::milliseconds(2000)));
  ServerProcess server(exa_env(mock, {{"EXA_TIMEOUT", "300ms"}}));
  auto asked = Clock::now();
  EXPECT_EQ(rpc(server.socket("exa"), search("q")),
            failure_envelope("Request failed: error sending request for url (" + mock.origin() +
                             "/search)"));
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_THAT(usage(server), HasSubstr(R"("timeout_ms":300})"));
}

// A scraper's own limit gives way to a longer one: the provider here is given 300 ms of its own
// and answers after 600, within the operator's 2 s.
TEST(PacedBroker, LongerTimeoutThanTheBuiltInOneIsHonoured) {
  MockProvider mock;
  mock.on("/", Answer::of(200, "<p>late</p>").delayed(std::chrono::milliseconds(600)));
  zelk::broker::Controls controls;
  controls.limits.timeout = zelk::pacing::Duration{std::chrono::seconds(2), "2 s"};
  BrokerHarness longer(zelk::scraperapi::provider, mock, "k", std::chrono::milliseconds(300),
                       std::nullopt, std::move(controls));
  EXPECT_EQ(show(longer.call("scraperapi.scrape", R"({"url":"https://e.com/"})")),
            R"({"content":"<p>late</p>","status_code":200})");
  BrokerHarness built_in(zelk::scraperapi::provider, mock, "k", std::chrono::milliseconds(300));
  EXPECT_THAT(show(built_in.call("scraperapi.scrape", R"({"url":"https://e.com/"})")),
              HasSubstr("Request failed: error sending request"));
}

TEST(PacingStart, BadValuesStopTheStartNamingTheVariableBeforeAnySocket) {
  struct Case {
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"EXA_RATE_LIMIT", "0/s"},
      {"EXA_RATE_LIMIT", "5/fortnight"},
      {"EXA_RATE_LIMIT", "-1"},
      {"EXA_RATE_LIMIT", "10"},
      {"SCRAPFLY_RATE_LIMIT", "5/S"},
      {"EXA_RATE_LIMIT", "1000001/s"},
      {"SERPER_MAX_CONCURRENT", "0"},
      {"EXA_MAX_CONCURRENT", "-1"},
      {"EXA_MAX_CONCURRENT", "10001"},
      {"EXA_MAX_WAIT", "1.5s"},
      {"SERPAPI_MAX_WAIT", "10"},
      {"EXA_MAX_WAIT", "1441min"},
      {"SCRAPERAPI_TIMEOUT", "2 s"},
      {"EXA_TIMEOUT", "0ms"},
      {"EXA_BUDGET", "0/day"},
      {"SERPER_BUDGET", "5/week"},
      {"SCRAPFLY_BUDGET", "1000000001/month"},
      {"EXA_BUDGET", "01/day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ServerProcess server({{c.variable, c.value}}, /*wait_ready=*/false);
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(20)), 2);
    EXPECT_THAT(server.stderr_text(), HasSubstr(std::string(c.variable) + ": expected "));
    EXPECT_THAT(server.stderr_text(), HasSubstr(std::string("; got \"") + c.value + "\""));
    EXPECT_FALSE(std::filesystem::exists(server.socket_dir()));
  }
}

// /usage with `since` (the service's start) taken out, after checking its form.
std::string usage_without_since(const ServerProcess& server, const char* service) {
  std::string body = usage(server, service);
  static const std::regex since(R"re("since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")re");
  EXPECT_TRUE(std::regex_search(body, since)) << body;
  return std::regex_replace(body, since, R"("since":"…")");
}

TEST(UsageRoute, CountsAKnownSequenceOfCallsByteForByte) {
  MockProvider mock;
  mock.on("/search", [](const Recorded& r) {
    auto query = query_of(r);
    return query == "broken" ? Answer::json(500, "{}") : found(query);
  });
  ServerProcess server(exa_env(mock, {{"EXA_RATE_LIMIT", "100/s"}, {"EXA_MAX_CONCURRENT", "4"}}));
  const std::string exa = server.socket("exa");
  EXPECT_EQ(rpc(exa, search("a")), found_envelope("a"));
  EXPECT_EQ(rpc(exa, search("b")), found_envelope("b"));
  EXPECT_THAT(rpc(exa, search("broken")), HasSubstr("API error: 500 Internal Server Error"));
  EXPECT_THAT(rpc(exa, R"({"method":"exa.search","params":{}})"), HasSubstr("-32602"));
  EXPECT_THAT(rpc(exa, R"({"method":"exa.searc"})"), HasSubstr("-32601"));
  // rpc.discover is the frame's, not a call of the service's own methods.
  EXPECT_THAT(rpc(exa, R"({"method":"rpc.discover"})"), HasSubstr("openrpc"));

  EXPECT_EQ(usage_without_since(server, "exa"),
            R"({"budget":null,"in_flight":0,"limits":{"max_concurrent":4,"max_wait_ms":60000,)"
            R"("rate_limit":"100/s","timeout_ms":null},"outcomes":{"-32601":1,"-32602":1,)"
            R"("-32603":1,"ok":2},"provider_statuses":{"200":2,"500":1},)"
            R"("service":"zelk_broker_exa","since":"…","waiting":0})");
  // Nothing set: the limits in force, nothing counted yet.
  EXPECT_EQ(usage_without_since(server, "scrapfly"),
            R"({"budget":null,"in_flight":0,"limits":{"max_concurrent":null,"max_wait_ms":60000,)"
            R"("rate_limit":null,"timeout_ms":120000},"outcomes":{},"provider_statuses":{},)"
            R"("service":"zelk_broker_scrapfly","since":"…","waiting":0})");
}

// A port on loopback bound but not listening: a connection to it is refused for as long as this
// lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// An exchange that got no answer, timed out or refused, paced or not, is counted as the call's
// failure and under no provider status.
TEST(UsageRoute, ExchangeWithoutAnAnswerCountsNoProviderStatus) {
  MockProvider mock;
  mock.on("/search", found("q").delayed(std::chrono::milliseconds(2000)));
  RefusingPort refusing;
  const Env refused{{"EXA_API_KEYS", "k"}, {"EXA_API_URL", refusing.origin()}};
  struct Case {
    const char* what;
    Env env;
  };
  const Case cases[] = {
      {"timed out", exa_env(mock, {{"EXA_TIMEOUT", "300ms"}})},
      {"timed out, paced", exa_env(mock, {{"EXA_TIMEOUT", "300ms"}, {"EXA_MAX_CONCURRENT", "1"}})},
      {"refused", refused},
      {"refused, paced",
       [&] {
         Env env = refused;
         env.emplace_back("EXA_RATE_LIMIT", "10/s");
         return env;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server(c.env);
    EXPECT_THAT(rpc(server.socket("exa"), search("q")), HasSubstr("Request failed: "));
    const std::string counted = usage(server);
    EXPECT_THAT(counted, HasSubstr(R"("outcomes":{"-32603":1},"provider_statuses":{},)"));
    EXPECT_THAT(counted, HasSubstr(R"("in_flight":0,)"));
  }
}

TEST(UsageRoute, RoutedLikeTheOtherGetRoutesOnBrokerSocketsOnly) {
  ServerProcess server;
  for (const char* service : {"serpapi", "serper", "exa", "scraperapi", "scrapfly"}) {
    SCOPED_TRACE(service);
    auto get = http_request(server.socket(service), "GET", "/usage?verbose=1");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("content-type"), "application/json");
    EXPECT_THAT(get.body, HasSubstr(std::string(R"("service":"zelk_broker_)") + service + "\""));
    auto head = http_request(server.socket(service), "HEAD", "/usage");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    auto post = http_request(server.socket(service), "POST", "/usage", "{}", "application/json");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_EQ(http_request(server.socket(service), "GET", "/usage/").status, 404);
  }
  auto ping = http_request(server.socket("ping"), "GET", "/usage");
  EXPECT_EQ(ping.status, 404);
  EXPECT_EQ(ping.body, "");
}

// The HTTP layer serves the pages a service lists and nothing else: a meter alone adds no route,
// and a listed page is served at its own path, its body made at each request.
TEST(UsageRoute, ServedWhereTheServiceListsAPage) {
  using zelk::http::Route;
  struct Counting final : zelk::rpc::Meter {
    Counting() : Meter(false) {}
    void ended(const zelk::rpc::CallEnd&) override {}
  };
  const auto ping = zelk::ping::service();
  int made = 0;
  const zelk::rpc::Service metered{ping->info, ping->handler, {}, std::make_shared<Counting>()};
  const zelk::rpc::Service listed{ping->info,
                                  ping->handler,
                                  {},
                                  nullptr,
                                  {{"/usage", [&made] { return std::to_string(++made); }},
                                   {"/other", [] { return std::string("{}"); }}}};
  struct Case {
    const zelk::rpc::Service* service;
    const char* target;
    bool get;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {ping.get(), "/usage", true, 404, ""},   {&metered, "/usage", true, 404, ""},
      {&listed, "/usage?x=1", true, 200, "1"}, {&listed, "/usage", true, 200, "2"},
      {&listed, "/other", true, 200, "{}"},    {&listed, "/usage", false, 405, ""},
      {&listed, "/usage/", true, 404, ""},     {&listed, "/health", true, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.service == &listed ? " listed" : " unlisted"));
    const auto routed = zelk::http::route_of(c.target, *c.service);
    std::string text;
    const auto response = zelk::http::describe(routed, c.get, *c.service, text);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200 && routed.route == Route::Page) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  EXPECT_EQ(made, 2) << "a page's body is made for each GET it answers, and only then";
}

}  // namespace
