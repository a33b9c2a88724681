#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/byte_caps.hpp"
#include "core/log.hpp"
#include "core/status_text.hpp"
#include "https/client.hpp"
#include "https/detail.hpp"
#include "https/proxy.hpp"
#include "https/tls.hpp"
#include "support/daemon.hpp"
#include "support/mock_provider.hpp"
#include "support/nginx_provider.hpp"
#include "support/proxy_daemons.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zelk::https::Client;
using zelk::https::Request;
using zelk::https::Settings;
using zelk::test::Answer;
using zelk::test::MockProvider;
using zelk::test::test_pki;
using Method = Request::Method;

// What a whole exchange came to, in a form the test thread can inspect.
struct Outcome {
  std::string error;  // the failure text (the call's or the body's), empty when all went well
  unsigned status = 0;
  std::string body;
  std::string retry_after{};
};

asio::awaitable<Outcome> fetch(std::shared_ptr<Client> client, Request request) {
  auto whole = co_await client->fetch(std::move(request), asio::use_awaitable);
  if (!whole) co_return Outcome{whole.error(), 0, {}};
  if (!whole->body) co_return Outcome{whole->body.error(), whole->status, {}, whole->retry_after};
  co_return Outcome{{}, whole->status, *whole->body, whole->retry_after};
}

// The answer as the client gives it, its body's share of the process's cap still counted. (In an
// optional: co_spawn wants a result it can default-construct.)
asio::awaitable<std::optional<zelk::https::Fetched>> fetch_whole(std::shared_ptr<Client> client,
                                                                 Request request) {
  co_return co_await client->fetch(std::move(request), asio::use_awaitable);
}

// Completes once the mock has received `n` requests in all. Cancelling a transfer only after its
// request is there keeps the cancellation tests independent of how long connecting takes on a
// slow machine (the mock runs on its own thread, so it is polled).
asio::awaitable<void> until_received(const MockProvider& mock, std::size_t n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (mock.requests().size() < n) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Request get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request{Method::Get, std::move(url), std::move(headers), {}};
}

Request post(std::string url, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Request{Method::Post, std::move(url), std::move(headers), std::move(body)};
}

std::vector<std::string> header_names(const zelk::test::Recorded& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// Sets an environment variable for one scope; the loop threads are idle meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The server's shape: one io_context per thread. Clients run on loop 0 and are called from
// the other loops (run() and spawn() use loop 1 unless told otherwise), as the brokers' clients
// are called from every connection's loop.
class HttpsClientTest : public ::testing::Test {
 protected:
  static constexpr std::size_t loop_count = 3;

  HttpsClientTest() {
    for (std::size_t i = 0; i < loop_count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  ~HttpsClientTest() override {
    work_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& loop(std::size_t i) { return *loops_[i % loop_count]; }

  std::shared_ptr<Client> make_client(Settings s = {}, bool trust_test_ca = true) {
    if (trust_test_ca) s.extra_ca_pem = test_pki().ca_pem;
    auto c = Client::create(loop(0).get_executor(), std::move(s));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? *c : nullptr;
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> a, std::size_t on = 1) {
    return asio::co_spawn(loop(on), std::move(a), asio::use_future);
  }

  template <class T>
  T run(asio::awaitable<T> a, std::size_t on = 1) {
    auto f = spawn(std::move(a), on);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not finish";
      std::abort();
    }
    return f.get();
  }

  Outcome fetch_now(std::shared_ptr<Client> c, Request r, std::size_t on = 1) {
    return run(fetch(c, std::move(r)), on);
  }

  zelk::https::Fetched fetch_whole_now(std::shared_ptr<Client> c, Request r) {
    return std::move(*run(fetch_whole(c, std::move(r))));
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

TEST_F(HttpsClientTest, GetReturnsStatusAndBodyAndSendsOnlyTheGivenHeaders) {
  MockProvider mock;
  mock.on("/search", Answer::json(200, R"({"ok":true})"));
  auto client = make_client({.origin = mock.origin()});
  Outcome out = fetch_now(client, get(mock.origin() + "/search?q=a%20b&key=k1",
                                      {{"X-Api-Key", "secret"}, {"Accept", "application/json"}}));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ok":true})");
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/search?q=a%20b&key=k1");
  EXPECT_EQ(header_names(seen[0]), (std::vector<std::string>{"Host", "X-Api-Key", "Accept"}));
  EXPECT_EQ(seen[0].header("x-api-key"), "secret");
}

TEST_F(HttpsClientTest, PostSendsBodyWithOneContentTypeAndNoExpect) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> names;
  };
  const std::string big(64 * 1024, 'x');  // large enough that curl would ask for 100-continue
  // Sent with its head, but more than one upload buffer (16 kB) of libcurl's.
  const std::string medium(20 * 1024, 'm');
  const Case cases[] = {
      {{{"Content-Type", "application/json"}},
       R"({"q":1})",
       {"Host", "Accept", "Content-Type", "Content-Length"}},
      {{}, "a=1", {"Host", "Accept", "Content-Length"}},
      {{{"Content-Type", "text/plain"}, {"Empty", ""}},
       big,
       {"Host", "Accept", "Content-Type", "Empty", "Content-Length"}},
      {{}, "", {"Host", "Accept", "Content-Length"}},
      {{}, medium, {"Host", "Accept", "Content-Length"}},
  };
  MockProvider mock;
  mock.on("/p", Answer::of(201, "made"));
  auto client = make_client();
  for (const auto& c : cases) {
    Outcome out = fetch_now(client, post(mock.origin() + "/p", c.body, c.headers));
    EXPECT_EQ(out.status, 201u);
    auto seen = mock.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, c.body);
    auto names = header_names(seen);
    std::sort(names.begin(), names.end());
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << "body of " << c.body.size() << " bytes";
  }
}

// The request head exactly as the provider receives it: the request line, Host (with the port),
// the default Accept unless the caller gives one of its own, the caller's headers in its order and
// spelling (an empty value as a bare colon), and for a POST its Content-Length last. Nothing else:
// no User-Agent, no Expect, no default Content-Type.
TEST_F(HttpsClientTest, RequestHeadGoesOutByteForByte) {
  MockProvider mock;
  const std::string o = mock.origin();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(mock.port()) + "\r\n";
  struct Case {
    const char* name;
    Request request;
    std::string head;
  };
  const Case cases[] = {
      {"GET without headers", get(o + "/x"), "GET /x HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n"},
      {"GET whose Accept replaces the default in its place",
       get(o + "/x", {{"x-api-key", "k"}, {"Accept", "application/json"}, {"X-Trace", "1"}}),
       "GET /x HTTP/1.1\r\n" + host +
           "x-api-key: k\r\nAccept: application/json\r\nX-Trace: 1\r\n\r\n"},
      {"GET with accept in lower case", get(o + "/x", {{"accept", "text/plain"}}),
       "GET /x HTTP/1.1\r\n" + host + "accept: text/plain\r\n\r\n"},
      {"POST with a Content-Type",
       post(o + "/p", R"({"q":1})", {{"X-API-KEY", "k"}, {"Content-Type", "application/json"}}),
       "POST /p HTTP/1.1\r\n" + host +
           "Accept: */*\r\nX-API-KEY: k\r\nContent-Type: application/json\r\n"
           "Content-Length: 7\r\n\r\n"},
      {"POST without a Content-Type", post(o + "/p", "a=1"),
       "POST /p HTTP/1.1\r\n" + host + "Accept: */*\r\nContent-Length: 3\r\n\r\n"},
      {"POST with an empty value and an empty body",
       post(o + "/p", "", {{"X-Empty", ""}, {"X-After", "v"}}),
       "POST /p HTTP/1.1\r\n" + host +
           "Accept: */*\r\nX-Empty:\r\nX-After: v\r\nContent-Length: 0\r\n\r\n"},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch_now(client, c.request).status, 404u);
    auto seen = mock.requests().back();
    EXPECT_EQ(seen.head, c.head);
    EXPECT_EQ(seen.body, c.request.body);
  }
  EXPECT_EQ(mock.requests().size(), std::size(cases));
}

// The request target is the URL's path and query as written, "/" when it has no path, and
// never its fragment; only dot segments are resolved.
TEST_F(HttpsClientTest, RequestTargetIsThePathAndQueryAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b?x=1&y=%20", "/a/b?x=1&y=%20"},
      {"", "/"},
      {"?x=1", "/?x=1"},
      {"/p?q=1#frag", "/p?q=1"},
      {"/p#frag", "/p"},
      {"/p?", "/p?"},
      {"/%7Euser/a%2fb;v=1", "/%7Euser/a%2fb;v=1"},
      {"/p?a=b?c/d&e=%2B+f", "/p?a=b?c/d&e=%2B+f"},
      {"/a/./b/../c", "/a/c"},
  };
  MockProvider mock;
  // Without an origin every URL is read by libcurl; under the client's own origin the plain ones
  // are read without it, and must come out the same.
  for (const auto& client : {make_client(), make_client({.origin = mock.origin()})}) {
    for (const auto& [suffix, target] : cases) {
      SCOPED_TRACE(suffix);
      fetch_now(client, get(mock.origin() + suffix));
      EXPECT_EQ(mock.requests().back().target, target);
      EXPECT_TRUE(
          mock.requests().back().head.starts_with("GET " + std::string(target) + " HTTP/1.1\r\n"));
    }
  }
}

TEST_F(HttpsClientTest, PlainHttpOnLoopback) {
  MockProvider mock(MockProvider::Mode::Http);
  mock.on("/x", Answer::of(200, "plain"));
  Outcome out = fetch_now(make_client(), get(mock.origin() + "/x"));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, "plain");
}

TEST_F(HttpsClientTest, FailuresCarryTheirDescriptionWithoutTheQuery) {
  MockProvider mock;
  // Trusted, but named for another host than the one called, by address or by name.
  MockProvider impostor(test_pki().other_host_cert_pem, test_pki().other_host_key_pem);
  const std::string impostor_by_name = "https://localhost:" + std::to_string(impostor.port());
  mock.on("/cut-head", Answer::of(200, "never").cut_before_head());
  mock.on("/cut-body", Answer::of(200, std::string(4000, 'b')).cut_mid_body());
  mock.on("/cut-chunked",
          Answer::of(200, std::string(4000, 'b')).trickled(100, 0ms).cut_mid_body());
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(loop(2), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    std::string error;
  };
  const Case cases[] = {
      {"connection refused", closed + "/search?api_key=secret", true,
       "error sending request for url (" + closed + "/search)"},
      {"untrusted certificate", mock.origin() + "/search?api_key=secret", false,
       "error sending request for url (" + mock.origin() + "/search)"},
      {"certificate for another host, called by address",
       impostor.origin() + "/search?api_key=secret", true,
       "error sending request for url (" + impostor.origin() + "/search)"},
      {"certificate for another host, called by name", impostor_by_name + "/search?api_key=secret",
       true, "error sending request for url (" + impostor_by_name + "/search)"},
      {"cut before the head", mock.origin() + "/cut-head?api_key=secret", true,
       "error sending request for url (" + mock.origin() + "/cut-head)"},
      {"cut mid-body", mock.origin() + "/cut-body?api_key=secret", true,
       "error decoding response body"},
      {"cut mid-chunk", mock.origin() + "/cut-chunked", true, "error decoding response body"},
  };
  for (const auto& c : cases) {
    Outcome out = fetch_now(make_client({}, c.trust), get(c.url));
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.error.find("secret"), std::string::npos) << c.name;
  }
  // The handshake ended before anything of a request, its key included, went to the impostor.
  EXPECT_EQ(impostor.requests().size(), 0u);
}

TEST_F(HttpsClientTest, BadRequestsAreBuilderErrorsAndNothingIsSent) {
  MockProvider mock;
  const std::pair<std::string, std::string> bad_headers[] = {
      {"X-Key", "a\nb"},  {"X-Key", "a\rb"}, {"X-Key", std::string("a\0b", 3)},
      {"X-Key", "a\x7f"}, {"Bad Name", "v"}, {"", "v"},
      {"X-Key:", "v"},
  };
  auto client = make_client();
  for (const auto& h : bad_headers) {
    EXPECT_EQ(fetch_now(client, get(mock.origin() + "/x", {h})).error, "builder error")
        << h.first << ": " << h.second;
  }
  for (std::string url : {"not a url", "ftp://127.0.0.1/x", "/relative", ""}) {
    EXPECT_EQ(fetch_now(client, get(url)).error, "builder error") << url;
  }
  EXPECT_EQ(mock.requests().size(), 0u);
  EXPECT_EQ(mock.connections(), 0u);
  // A tab inside a value is fine.
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/x", {{"X-Key", "a\tb"}})).status, 404u);
}

TEST_F(HttpsClientTest, CreateRejectsExtraCaWithoutCertificate) {
  auto c = Client::create(loop(0).get_executor(), {.extra_ca_pem = "not a certificate"});
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("extra CA"), std::string::npos);
}

TEST_F(HttpsClientTest, RedirectChainsUpToTenAreFollowedAndTheEleventhIsRefused) {
  MockProvider mock;
  for (int i = 0; i < 11; ++i) {
    mock.on("/r" + std::to_string(i), Answer::redirect(302, "/r" + std::to_string(i + 1)));
  }
  mock.on("/r11", Answer::of(200, "end"));
  auto client = make_client();
  Outcome ten = fetch_now(client, get(mock.origin() + "/r1?k=v"));
  EXPECT_EQ(ten.error, "");
  EXPECT_EQ(ten.body, "end");
  Outcome eleven = fetch_now(client, get(mock.origin() + "/r0?k=v"));
  EXPECT_EQ(eleven.error, "error following redirect for url (" + mock.origin() + "/r10)");
  EXPECT_EQ(mock.requests().size(), 11u + 11u);
}

TEST_F(HttpsClientTest, RedirectFromHttpsToHttpIsRefused) {
  MockProvider secure;
  MockProvider plain(MockProvider::Mode::Http);
  secure.on("/a", Answer::redirect(301, plain.origin() + "/b"));
  plain.on("/b", Answer::of(200, "downgraded"));
  Outcome out = fetch_now(make_client(), get(secure.origin() + "/a?key=s"));
  EXPECT_EQ(out.error, "error following redirect for url (" + secure.origin() + "/a)");
  EXPECT_EQ(plain.requests().size(), 0u);
}

TEST_F(HttpsClientTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    unsigned status;
    std::string method;
    bool body_kept;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  MockProvider mock;
  mock.on("/done", Answer::of(200, "ok"));
  auto client = make_client({.origin = mock.origin()});
  for (const auto& c : cases) {
    const std::string from = "/from" + std::to_string(c.status);
    mock.on(from, Answer::redirect(c.status, "/done"));
    Outcome out = fetch_now(client, post(mock.origin() + from, R"({"q":1})",
                                         {{"Content-Type", "application/json"}, {"X-Key", "k"}}));
    EXPECT_EQ(out.body, "ok") << c.status;
    auto last = mock.requests().back();
    EXPECT_EQ(last.path(), "/done");
    EXPECT_EQ(last.method, c.method) << c.status;
    EXPECT_EQ(last.body, c.body_kept ? R"({"q":1})" : "") << c.status;
    EXPECT_EQ(last.has_header("Content-Type"), c.body_kept) << c.status;
    EXPECT_EQ(last.header("X-Key"), "k") << "same origin keeps the headers, " << c.status;
  }
}

TEST_F(HttpsClientTest, HeadersNeverFollowARedirectToAnotherOrigin) {
  MockProvider provider;
  MockProvider elsewhere;
  elsewhere.on("/land", Answer::of(200, "landed"));
  // "localhost" names the same machine as 127.0.0.1 but is another origin.
  const std::string other_host = "https://localhost:" + std::to_string(provider.port());
  provider.on("/land", Answer::of(200, "landed"));
  provider.on("/to-port", Answer::redirect(307, elsewhere.origin() + "/land"));
  provider.on("/to-host", Answer::redirect(302, other_host + "/land"));
  provider.on("/back", Answer::redirect(302, other_host + "/bounce"));
  provider.on("/bounce", Answer::redirect(302, provider.origin() + "/land"));
  auto client = make_client({.origin = provider.origin()});
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Api-Key", "secret"}, {"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};

  Outcome out = fetch_now(client, post(provider.origin() + "/to-port", "payload", headers));
  EXPECT_EQ(out.body, "landed");
  auto there = elsewhere.requests().at(0);
  EXPECT_FALSE(there.has_header("X-Api-Key"));
  EXPECT_FALSE(there.has_header("Authorization"));
  EXPECT_EQ(there.header("Content-Type"), "text/plain");
  EXPECT_EQ(there.body, "payload");

  out = fetch_now(client, get(provider.origin() + "/to-host", headers));
  EXPECT_EQ(out.body, "landed");
  auto by_name = provider.requests().back();
  EXPECT_EQ(by_name.header("Host"), "localhost:" + std::to_string(provider.port()));
  EXPECT_FALSE(by_name.has_header("X-Api-Key"));

  // Leaving the origin and coming back: the key is sent again only at home.
  out = fetch_now(client, get(provider.origin() + "/back", headers));
  EXPECT_EQ(out.body, "landed");
  auto seen = provider.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3].header("X-Api-Key"), "secret");
  EXPECT_FALSE(seen[seen.size() - 2].has_header("X-Api-Key"));
  EXPECT_EQ(seen[seen.size() - 1].header("X-Api-Key"), "secret");
}

// A Location is trimmed of the spaces around it, its name read in any case, and resolved
// against the URL it answered: dot segments, a bare query, a path relative to the current
// directory, a host-relative one; its fragment is dropped and a space in it is encoded.
TEST_F(HttpsClientTest, LocationIsResolvedAgainstTheUrlItAnswered) {
  struct Case {
    const char* location;
    const char* header_name;
    std::string target;  // where the redirect leads
  };
  const Case cases[] = {
      {"../d?y=2", "Location", "/a/d?y=2"},             // up a directory, new query
      {"d", "Location", "/a/b/d"},                      // beside the current path
      {"?y=2", "Location", "/a/b/c?y=2"},               // the query alone
      {"/e/./f/../g?z=%20", "Location", "/e/g?z=%20"},  // dot segments, escapes kept
      {"../../../../k", "Location", "/k"},              // never above the root
      {"  /h?z=1 \t", "Location", "/h?z=1"},            // spaces and tab around
      {"/i#frag", "Location", "/i"},                    // fragment dropped
      {"/a b", "Location", "/a%20b"},                   // a space encoded
      {"/upper", "LOCATION", "/upper"},                 // name in capitals
      {"/lower", "location", "/lower"},                 // name in lower case
  };
  MockProvider mock;
  const std::string port = std::to_string(mock.port());
  // Redirects by the case named in the query; a request without one is where a redirect led.
  mock.on("/a/b/c", [&cases](const zelk::test::Recorded& r) {
    const std::size_t at = r.target.find("?case=");
    if (at == std::string::npos) return Answer::of(404);
    const Case& c = cases[std::stoul(r.target.substr(at + 6))];
    return Answer::of(302).with_header(c.header_name, c.location);
  });
  mock.on("/host-relative", Answer::redirect(302, "//127.0.0.1:" + port + "/j?x=1"));
  auto client = make_client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].location);
    Outcome out = fetch_now(client, get(mock.origin() + "/a/b/c?case=" + std::to_string(i)));
    EXPECT_EQ(out.status, 404u) << out.error;  // the target is not scripted
    EXPECT_EQ(mock.requests().back().target, cases[i].target);
  }
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/host-relative")).status, 404u);
  EXPECT_EQ(mock.requests().back().target, "/j?x=1");
  EXPECT_EQ(mock.requests().size(), 2 * (std::size(cases) + 1));
}

TEST_F(HttpsClientTest, SequentialRequestsReuseOneConnection) {
  MockProvider mock;
  mock.on("/search", Answer::json(200, "{}"));
  auto client = make_client();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fetch_now(client, get(mock.origin() + "/search?i=" + std::to_string(i))).status,
              200u);
  }
  EXPECT_EQ(mock.connections(), 1u);
  for (const auto& r : mock.requests()) EXPECT_EQ(r.connection, 1u);
}

TEST_F(HttpsClientTest, SlowAnswerDoesNotHoldUpAnother) {
  MockProvider mock;
  mock.on("/slow", Answer::of(200, "slow").delayed(3s));
  mock.on("/fast", Answer::of(200, "fast"));
  auto client = make_client();
  std::atomic<bool> slow_done{false};
  // The lambda itself goes to co_spawn, which keeps it (and so its captures) alive.
  auto slow = asio::co_spawn(
      loop(1),
      [&]() -> asio::awaitable<Outcome> {
        Outcome o = co_await fetch(client, get(mock.origin() + "/slow"));
        slow_done = true;
        co_return o;
      },
      asio::use_future);
  ASSERT_TRUE(mock.wait_requests(1));
  auto start = std::chrono::steady_clock::now();
  Outcome fast = fetch_now(client, get(mock.origin() + "/fast"), 2);
  EXPECT_EQ(fast.body, "fast");
  EXPECT_FALSE(slow_done) << "the fast answer waited for the slow one";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(slow.get().body, "slow");
}

// Every kind of ending completes the one operation once, with the status and the body or the
// failure; without the error body, a non-2xx answer ends at its head.
TEST_F(HttpsClientTest, EveryEndingCompletesTheFetchOnce) {
  MockProvider mock;
  mock.on("/ok", Answer::json(200, R"({"ok":true})"));
  mock.on("/missing", Answer::of(404, "no such page"));
  mock.on("/moved", Answer::redirect(302, "/ok"));
  mock.on("/loop", Answer::redirect(302, "/loop"));
  mock.on("/cut-head", Answer::of(200, "never").cut_before_head());
  mock.on("/cut-body", Answer::of(200, std::string(4000, 'b')).cut_mid_body());
  mock.on("/chunked", Answer::of(200, std::string(3000, 'c')).trickled(100, 0ms));
  std::uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(loop(2), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    Request request;
    Outcome expected;
  };
  const std::string o = mock.origin();
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port);
  auto without_error_body = [](Request r) {
    r.error_body = false;
    return r;
  };
  const Case cases[] = {
      {"ok",
       post(o + "/ok?k=v", "{}", {{"Content-Type", "application/json"}}),
       {"", 200, R"({"ok":true})"}},
      {"404 with a body", get(o + "/missing"), {"", 404, "no such page"}},
      {"404, body not wanted", without_error_body(get(o + "/missing")), {"", 404, ""}},
      {"200, error body not wanted",
       without_error_body(get(o + "/ok")),
       {"", 200, R"({"ok":true})"}},
      {"redirected", get(o + "/moved"), {"", 200, R"({"ok":true})"}},
      {"redirect loop",
       get(o + "/loop?k=v"),
       {"error following redirect for url (" + o + "/loop)", 0, ""}},
      {"cut before the head",
       get(o + "/cut-head"),
       {"error sending request for url (" + o + "/cut-head)", 0, ""}},
      {"cut mid-body", get(o + "/cut-body"), {"error decoding response body", 200, ""}},
      {"chunked in pieces", get(o + "/chunked"), {"", 200, std::string(3000, 'c')}},
      {"connection refused",
       get(closed + "/x?k=v"),
       {"error sending request for url (" + closed + "/x)", 0, ""}},
      {"builder error", get("ftp://example.org/"), {"builder error", 0, ""}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    // From the client's own loop as well as from another one.
    for (std::size_t on : {0, 1}) {
      Outcome out = fetch_now(client, c.request, on);
      EXPECT_EQ(out.error, c.expected.error) << c.name << " from loop " << on;
      EXPECT_EQ(out.status, c.expected.status) << c.name << " from loop " << on;
      EXPECT_EQ(out.body, c.expected.body) << c.name << " from loop " << on;
    }
  }
}

// A hang-up while the provider has not answered, and while the body streams: the transfer goes
// at once, and the call still completes (with the sending failure), whichever loop it came from.
TEST_F(HttpsClientTest, CancellingFetchAbandonsTheTransfer) {
  MockProvider mock;
  mock.on("/slow", Answer::of(200, "late").delayed(30s));
  mock.on("/trickle", Answer::of(200, std::string(100, 't')).trickled(1, 500ms));
  auto client = make_client();
  std::size_t sent = 0;
  for (std::size_t on : {0, 1}) {
    for (const char* path : {"/slow", "/trickle"}) {
      ++sent;
      auto result = run(
          [&]() -> asio::awaitable<int> {
            auto which = co_await (client->fetch(get(mock.origin() + path), asio::use_awaitable) ||
                                   until_received(mock, sent));
            co_return static_cast<int>(which.index());
          }(),
          on);
      EXPECT_EQ(result, 1) << path << " from loop " << on;
    }
  }
  EXPECT_TRUE(mock.wait_abandoned(sent));
  // The client goes on serving calls: a handle cut off mid-transfer is never drawn again.
  mock.on("/fast", Answer::of(200, "fast"));
  for (std::size_t i = 0; i < sent + 2; ++i) {
    Outcome out = fetch_now(client, get(mock.origin() + "/fast"), i % 2);
    EXPECT_EQ(out.error, "") << "call " << i << " after the hang-ups";
    EXPECT_EQ(out.body, "fast") << "call " << i << " after the hang-ups";
  }
}

// The server's hang-up: the connection's loop emits the cancellation itself, on a loop other
// than the client's, and the call's completion comes back on the caller's loop.
TEST_F(HttpsClientTest, HangUpFromAnotherLoopRemovesTheTransferAtOnce) {
  MockProvider mock;
  mock.on("/slow", Answer::of(200, "late").delayed(30s));
  auto client = make_client();
  asio::cancellation_signal hang_up;
  std::promise<std::pair<std::string, bool>> done;
  asio::post(loop(1), [&] {
    client->fetch(get(mock.origin() + "/slow?k=s"),
                  asio::bind_cancellation_slot(
                      hang_up.slot(), asio::bind_executor(loop(1), [&](zelk::https::Fetched r) {
                        bool on_caller = loop(1).get_executor().running_in_this_thread();
                        done.set_value({r ? "answered" : r.error(), on_caller});
                      })));
  });
  ASSERT_TRUE(mock.wait_requests(1));
  auto start = std::chrono::steady_clock::now();
  asio::post(loop(1), [&] { hang_up.emit(asio::cancellation_type::terminal); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [text, on_caller] = f.get();
  EXPECT_EQ(text, "error sending request for url (" + mock.origin() + "/slow)");
  EXPECT_TRUE(on_caller);
  EXPECT_TRUE(mock.wait_abandoned(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the 30 s answer was awaited";
}

TEST_F(HttpsClientTest, ErrorBodyNotWantedIsNotWaitedFor) {
  MockProvider mock;
  mock.on("/error", Answer::json(500, std::string(120, 'e')).trickled(1, 500ms));
  auto client = make_client();
  auto start = std::chrono::steady_clock::now();
  Request r = get(mock.origin() + "/error");
  r.error_body = false;
  Outcome out = fetch_now(client, r);
  EXPECT_EQ(out.status, 500u);
  EXPECT_EQ(out.body, "");
  EXPECT_TRUE(mock.wait_abandoned(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the body would take a minute
}

TEST_F(HttpsClientTest, RetryAfterIsHandedUpWithA429Only) {
  MockProvider mock;
  mock.on("/busy", Answer::json(429, "{}").with_header("retry-after", " 7 "));
  mock.on("/dated", Answer::of(429).with_header("Retry-After", "Fri, 18 Dec 2026 10:00:00 GMT"));
  mock.on("/bare", Answer::of(429));
  mock.on("/down", Answer::of(503).with_header("Retry-After", "7"));
  mock.on("/moved", Answer::redirect(302, "/busy").with_header("Retry-After", "3"));
  struct Case {
    const char* path;
    bool error_body;
    unsigned status;
    const char* retry_after;
  };
  const Case cases[] = {
      {"/busy", true, 429, "7"},
      {"/busy", false, 429, "7"},  // settled at its head
      {"/dated", true, 429, "Fri, 18 Dec 2026 10:00:00 GMT"},
      {"/bare", true, 429, ""},
      {"/down", true, 503, ""},
      {"/moved", true, 429, "7"},  // the final answer's, not the redirect's
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(mock.origin() + c.path);
    r.error_body = c.error_body;
    Outcome out = fetch_now(client, r);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.retry_after, c.retry_after);
  }
}

// Calls made one after another from different loops (as four new server connections may land
// on four loops) share the client's one pool, so one TLS connection.
TEST_F(HttpsClientTest, SequentialCallsFromEveryLoopShareOneConnection) {
  MockProvider mock;
  mock.on("/search", Answer::json(200, "{}"));
  auto client = make_client();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fetch_now(client, get(mock.origin() + "/search"), i).status, 200u);
  }
  EXPECT_EQ(mock.connections(), 1u);
  for (const auto& r : mock.requests()) EXPECT_EQ(r.connection, 1u);
}

TEST_F(HttpsClientTest, TotalTimeoutCoversHeadAndBody) {
  MockProvider mock;
  mock.on("/late-head", Answer::of(200, "x").delayed(10s));
  mock.on("/late-body", Answer::of(200, std::string(40, 'b')).trickled(1, 250ms));
  mock.on("/quick", Answer::of(200, "quick"));
  auto client = make_client({.total_timeout = 2s});
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/late-head?k=s")).error,
            "error sending request for url (" + mock.origin() + "/late-head)");
  Outcome body = fetch_now(client, get(mock.origin() + "/late-body"));
  EXPECT_EQ(body.status, 200u);
  EXPECT_EQ(body.error, "error decoding response body");
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/quick")).body, "quick");
}

TEST_F(HttpsClientTest, ChunkedBodyIsReadWhole) {
  MockProvider mock;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",";
  mock.on("/chunks", Answer::of(200, text).trickled(1000, 1ms));
  mock.on("/big", Answer::of(200, std::string(3 << 20, 'z')));
  auto client = make_client();
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/chunks")).body, text);
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/big")).body.size(), 3u << 20);
}
// Interim (1xx) heads before the final answer are read past: their headers count for nothing,
// and the caller gets the final status, body and Retry-After. The request is sent once.
TEST_F(HttpsClientTest, InterimAnswersAreReadPast) {
  struct Case {
    const char* name;
    Answer answer;
    bool error_body;
    Outcome expected;
  };
  const Answer::Headers hints = {
      {"Link", "</a.css>; rel=preload"}, {"Location", "/elsewhere"}, {"Retry-After", "99"}};
  const Case cases[] = {
      {"100 then 200", Answer::of(200, "final").preceded_by(100), true, {"", 200, "final"}},
      {"103 with headers then 200",
       Answer::of(200, "final").preceded_by(103, hints),
       true,
       {"", 200, "final"}},
      {"100 and 103 then 429",
       Answer::of(429, "slow down")
           .with_header("Retry-After", "7")
           .preceded_by(100)
           .preceded_by(103, hints),
       true,
       {"", 429, "slow down", "7"}},
      {"103 then 429 without Retry-After",
       Answer::of(429, "slow down").preceded_by(103, hints),
       true,
       {"", 429, "slow down", ""}},
      {"103 then 429 settled at its head",
       Answer::of(429, "slow down").with_header("Retry-After", "7").preceded_by(103, hints),
       false,
       {"", 429, "", "7"}},
      {"100 then a redirect",
       Answer::redirect(302, "/done").preceded_by(100),
       true,
       {"", 200, "done"}},
  };
  MockProvider mock;
  mock.on("/done", Answer::of(200, "done"));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    mock.on("/c" + std::to_string(i), cases[i].answer);
  auto client = make_client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::size_t before = mock.requests().size();
    Request r = post(mock.origin() + "/c" + std::to_string(i), "payload");
    r.error_body = c.error_body;
    Outcome out = fetch_now(client, r);
    EXPECT_EQ(out.error, c.expected.error);
    EXPECT_EQ(out.status, c.expected.status);
    EXPECT_EQ(out.body, c.expected.body);
    EXPECT_EQ(out.retry_after, c.expected.retry_after);
    auto seen = mock.requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].body, "payload");
    EXPECT_EQ(seen.size() - before, c.expected.body == "done" ? 2u : 1u);
  }
}

// Each way an answer's body can be framed, read whole: by Content-Length, chunked (with chunk
// extensions and trailers, and with a Content-Length beside it, which chunking overrides), and
// up to the connection's end when neither is given (over TLS a close without close_notify ends
// it as well). A 204, or a 304 announcing a length, has no body. Where the connection stays
// open, the next request goes on it: the client read exactly the answer's bytes.
TEST_F(HttpsClientTest, BodiesFramedEveryWayAreReadWhole) {
  using Close = Answer::Close;
  const std::string long_text(100 * 1024, 't');
  struct Case {
    const char* name;
    MockProvider::Mode mode;
    Answer answer;
    Outcome expected;
    bool kept;  // the connection is reused for the next request
  };
  const auto https = MockProvider::Mode::Https;
  const auto http = MockProvider::Mode::Http;
  const std::string open_ended = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + long_text;
  const Case cases[] = {
      {"Content-Length",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
       {"", 200, "hello"},
       true},
      {"Content-Length of zero",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       {"", 200, ""},
       true},
      {"chunked with extensions and trailers",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                        "5;name=value\r\nhello\r\n6;q=\"a;b\"\r\n world\r\n"
                        "0\r\nX-Sum: 42\r\nX-More: yes\r\n\r\n"),
       {"", 200, "hello world"},
       true},
      {"chunked, sizes in upper case with leading zeros",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "00A\r\n0123456789\r\n000\r\n\r\n"),
       {"", 200, "0123456789"},
       true},
      {"chunked beside a Content-Length",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n"),
       {"", 200, "hello"},
       true},
      {"chunked between two Content-Lengths, in other cases",
       https,
       Answer::verbatim("HTTP/1.1 200 OK\r\ncontent-length: 3\r\nX-A: 1\r\n"
                        "Transfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n"),
       {"", 200, "hello"},
       true},
      {"until the end, plain HTTP",
       http,
       Answer::verbatim(open_ended).closing(Close::Fin),
       {"", 200, long_text},
       false},
      {"until the end, HTTP/1.0",
       http,
       Answer::verbatim("HTTP/1.0 200 OK\r\n\r\n" + long_text).closing(Close::Fin),
       {"", 200, long_text},
       false},
      {"until close_notify, TLS",
       https,
       Answer::verbatim(open_ended).closing(Close::Notify),
       {"", 200, long_text},
       false},
      {"until the end without close_notify, TLS",
       https,
       Answer::verbatim(open_ended).closing(Close::Fin),
       {"", 200, long_text},
       false},
      {"204 without a length",
       https,
       Answer::verbatim("HTTP/1.1 204 No Content\r\n\r\n"),
       {"", 204, ""},
       true},
      {"304 announcing a length",
       https,
       Answer::verbatim("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 10\r\n\r\n"),
       {"", 304, ""},
       true},
  };
  MockProvider secure;
  MockProvider plain(MockProvider::Mode::Http);
  for (MockProvider* m : {&secure, &plain}) m->on("/next", Answer::of(200, "next"));
  auto client = make_client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    MockProvider& mock = c.mode == https ? secure : plain;
    const std::string path = "/c" + std::to_string(i);
    mock.on(path, c.answer);
    Outcome out = fetch_now(client, get(mock.origin() + path));
    EXPECT_EQ(out.error, c.expected.error);
    EXPECT_EQ(out.status, c.expected.status);
    EXPECT_EQ(out.body.size(), c.expected.body.size());
    EXPECT_EQ(out.body, c.expected.body);
    const std::size_t answered_on = mock.requests().back().connection;
    EXPECT_EQ(fetch_now(client, get(mock.origin() + "/next")).body, "next");
    EXPECT_EQ(mock.requests().back().connection == answered_on, c.kept);
  }
}

// A head with many header lines and a long one (16 kB) is read whole, and the lines after the
// long one still count.
TEST_F(HttpsClientTest, LongAndManyResponseHeadersAreRead) {
  auto crowded = [](Answer a) {
    for (int i = 0; i < 100; ++i) {
      a = a.with_header("X-Filler-" + std::to_string(i), "value number " + std::to_string(i));
    }
    return a.with_header("X-Long", std::string(16 * 1024, 'v')).with_header("Retry-After", "5");
  };
  MockProvider mock;
  mock.on("/busy", crowded(Answer::of(429, "busy")));
  mock.on("/ok", crowded(Answer::json(200, R"({"ok":true})")));
  mock.on("/moved", crowded(Answer::redirect(302, "/ok")));
  auto client = make_client();
  Outcome busy = fetch_now(client, get(mock.origin() + "/busy"));
  EXPECT_EQ(busy.error, "");
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.retry_after, "5");
  Outcome moved = fetch_now(client, get(mock.origin() + "/moved"));
  EXPECT_EQ(moved.error, "");
  EXPECT_EQ(moved.body, R"({"ok":true})");
  EXPECT_EQ(mock.connections(), 1u);
}

// An answer whose body passes one answer's limit, announced or read, ends at once whatever its
// status, its connection closed; the client's next call is answered as before, and nothing of
// the refused body stays counted against the process's cap.
TEST_F(HttpsClientTest, AnswersPastTheLimitEndTheExchangeAtOnce) {
  // 64 KiB chunks for as long as the client reads.
  auto endless = [](Answer a) {
    a.body.assign(64 << 10, 'x');
    return a.repeated_endlessly();
  };
  const std::string past_limit = std::to_string(zelk::caps::answer_body_limit + 1);
  struct Case {
    const char* name;
    const char* path;
    Answer answer;
    unsigned status;
  };
  const Case cases[] = {
      {"endless body", "/endless", endless(Answer::of(200)), 200},
      {"endless error body", "/endless-error", endless(Answer::of(500)), 500},
      {"endless redirect body", "/endless-redirect", endless(Answer::redirect(302, "/small")), 302},
      {"100 MiB announced", "/announced",
       Answer::json(200, "{}").with_header("Content-Length", "104857600"), 200},
      {"one byte past the limit announced", "/announced-past",
       Answer::json(200, "{}").with_header("Content-Length", past_limit), 200},
  };
  MockProvider mock;
  mock.on("/small", Answer::of(200, "small"));
  for (const Case& c : cases) mock.on(c.path, c.answer);
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = fetch_whole_now(client, get(mock.origin() + c.path));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->over_cap);
    ASSERT_FALSE(answer->body.has_value());
    EXPECT_EQ(answer->body.error(), "error decoding response body");
    EXPECT_EQ(zelk::caps::provider_bodies().held(), 0u);

    const std::size_t refused_on = mock.requests().back().connection;
    Outcome next = fetch_now(client, get(mock.origin() + "/small"));
    EXPECT_EQ(next.error, "");
    EXPECT_EQ(next.body, "small");
    EXPECT_NE(mock.requests().back().connection, refused_on) << "the connection was closed";
  }
}

// One answer's limit is inclusive: a body of exactly 64 MiB is read whole, whether it comes in
// chunks or announced by its Content-Length.
TEST_F(HttpsClientTest, BodyOfExactlyTheLimitIsReadWhole) {
  const Answer at_limit = Answer::of(200, std::string(zelk::caps::answer_body_limit, 'l'));
  struct Case {
    const char* name;
    const char* path;
    Answer answer;
  };
  const Case cases[] = {
      {"chunked", "/chunked", at_limit.trickled(1 << 20, 0ms)},
      {"announced", "/announced",
       at_limit.with_header("Content-Length", std::to_string(zelk::caps::answer_body_limit))},
  };
  MockProvider mock(MockProvider::Mode::Http);
  for (const Case& c : cases) mock.on(c.path, c.answer);
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = fetch_whole_now(client, get(mock.origin() + c.path));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->over_cap);
    ASSERT_TRUE(answer->body.has_value()) << answer->body.error();
    EXPECT_EQ(answer->body->size(), zelk::caps::answer_body_limit);
  }
}

// The process's cap on provider bodies covers every call at once: a body that fits alone is
// refused while another call holds enough, and fits again once that call has gone. A body's
// share stays counted for as long as its reader holds the answer.
TEST_F(HttpsClientTest, BodiesHeldAtOnceStayUnderTheProcessCap) {
  zelk::caps::ByteCap& cap = zelk::caps::provider_bodies();
  ASSERT_EQ(cap.held(), 0u);
  const std::size_t limit = cap.limit();
  cap.set_limit(6 << 20);
  struct Restore {
    zelk::caps::ByteCap& cap;
    std::size_t limit;
    ~Restore() { cap.set_limit(limit); }
  } restore{cap, limit};

  MockProvider mock;
  // 4 MiB at once, then the rest after a minute.
  mock.on("/held", Answer::of(200, std::string(8 << 20, 'h')).trickled(4 << 20, 60s));
  mock.on("/three", Answer::of(200, std::string(3 << 20, 't')));
  auto client = make_client();
  asio::cancellation_signal drop;
  std::promise<zelk::https::Fetched> held_done;
  asio::post(loop(1), [&] {
    client->fetch(get(mock.origin() + "/held"),
                  asio::bind_cancellation_slot(drop.slot(), [&](zelk::https::Fetched r) {
                    held_done.set_value(std::move(r));
                  }));
  });
  for (int i = 0; i < 6000 && cap.held() < (4u << 20); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(cap.held(), 4u << 20);

  auto refused = fetch_whole_now(client, get(mock.origin() + "/three"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->over_cap);
  EXPECT_FALSE(refused->body.has_value());

  asio::post(loop(1), [&] { drop.emit(asio::cancellation_type::terminal); });
  auto held = held_done.get_future();
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(held.get().has_value());
  EXPECT_EQ(cap.held(), 0u);

  {
    auto alone = fetch_whole_now(client, get(mock.origin() + "/three"));
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->over_cap);
    ASSERT_TRUE(alone->body.has_value());
    EXPECT_EQ(alone->body->size(), 3u << 20);
    EXPECT_GE(cap.held(), 3u << 20) << "the answer still holds its body";
  }
  EXPECT_EQ(cap.held(), 0u);
}

TEST_F(HttpsClientTest, ManyConcurrentRequests) {
  MockProvider mock;
  mock.on("/n", [](const zelk::test::Recorded& r) { return Answer::of(200, r.target); });
  auto client = make_client();
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < 50; ++i) {
    futures.push_back(spawn(fetch(client, get(mock.origin() + "/n?i=" + std::to_string(i))), i));
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(futures[i].get().body, "/n?i=" + std::to_string(i));
  }
}

// More calls at once than the client opens connections to one host (16): the rest wait for a
// connection of those, all are answered, and afterwards the client keeps serving from the
// connections it has.
TEST_F(HttpsClientTest, BurstBeyondTheConnectionsToOneHostIsAnsweredInFull) {
  MockProvider mock(MockProvider::Mode::Http);
  mock.on("/n",
          [](const zelk::test::Recorded& r) { return Answer::of(200, r.target).delayed(300ms); });
  auto client = make_client();
  constexpr int burst = 300;
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < burst; ++i) {
    futures.push_back(spawn(fetch(client, get(mock.origin() + "/n?i=" + std::to_string(i))), i));
  }
  for (int i = 0; i < burst; ++i) {
    if (futures[i].wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "request " << i << " of the burst never finished";
      std::abort();
    }
    Outcome out = futures[i].get();
    EXPECT_EQ(out.error, "") << i;
    EXPECT_EQ(out.body, "/n?i=" + std::to_string(i));
  }
  std::size_t opened = mock.connections();
  EXPECT_LE(opened, 16u);
  EXPECT_LE(mock.most_answering(), 16u);
  EXPECT_EQ(fetch_now(client, get(mock.origin() + "/n?after")).body, "/n?after");
  EXPECT_EQ(mock.connections(), opened) << "a connection of the burst is reused";
}

// Fetches until the mock has received `n` requests in all, then hangs up: 1 when it hung up.
asio::awaitable<int> fetch_or_hang_up(std::shared_ptr<Client> client, Request request,
                                      const MockProvider& mock, std::size_t n) {
  auto which =
      co_await (client->fetch(std::move(request), asio::use_awaitable) || until_received(mock, n));
  co_return static_cast<int>(which.index());
}

// Callers hanging up on a burst larger than the connections to one host: those at the provider
// and those still queued for a connection. Every call after them is answered: no handle the
// hang-ups left behind is drawn for a later call.
TEST_F(HttpsClientTest, HangUpsOfABurstLeaveTheClientServing) {
  MockProvider mock;
  mock.on("/slow", Answer::of(200, "late").delayed(30s));
  mock.on("/fast", Answer::of(200, "fast"));
  auto client = make_client();
  constexpr int burst = 40;
  std::vector<std::future<int>> futures;
  for (int i = 0; i < burst; ++i) {
    futures.push_back(
        spawn(fetch_or_hang_up(client, get(mock.origin() + "/slow"), mock, 16), i % 2));
  }
  for (int i = 0; i < burst; ++i) {
    ASSERT_EQ(futures[i].wait_for(60s), std::future_status::ready) << i;
    EXPECT_EQ(futures[i].get(), 1) << i;
  }
  for (int i = 0; i < burst; ++i) {
    Outcome out = fetch_now(client, get(mock.origin() + "/fast"), i % 2);
    EXPECT_EQ(out.error, "") << "call " << i << " after the hang-ups";
    EXPECT_EQ(out.body, "fast") << "call " << i << " after the hang-ups";
  }
}

// A provider that closes every connection after its answer: each request needs a new socket,
// which usually gets the number the last one had.
TEST_F(HttpsClientTest, ConnectionsClosedByTheProviderAreReplaced) {
  MockProvider mock;
  mock.on("/once", Answer::of(200, "fresh").with_header("Connection", "close"));
  auto client = make_client();
  for (int i = 0; i < 20; ++i) {
    Outcome out = fetch_now(client, get(mock.origin() + "/once"));
    EXPECT_EQ(out.error, "") << i;
    EXPECT_EQ(out.body, "fresh") << i;
  }
  EXPECT_EQ(mock.connections(), 20u);
}
// A pooled connection the provider closed while it lay idle (after its keep-alive time, without
// having said so), with or without a TLS close_notify: the next call is answered on a new
// connection, and a POST's body arrives there whole, once.
TEST_F(HttpsClientTest, PooledConnectionClosedWhileIdleIsReplaced) {
  using Close = Answer::Close;
  MockProvider mock;
  mock.on("/fin", Answer::of(200, "first").closing(Close::Fin, 200ms));
  mock.on("/notify", Answer::of(200, "first").closing(Close::Notify, 200ms));
  mock.on("/next",
          [](const zelk::test::Recorded& r) { return Answer::of(200, r.method + " " + r.body); });
  auto client = make_client();
  int n = 0;
  for (const char* first : {"/fin", "/notify"}) {
    for (Method method : {Method::Get, Method::Post}) {
      SCOPED_TRACE(std::string(first) + (method == Method::Get ? " then GET" : " then POST"));
      const std::size_t closed = mock.closed();
      EXPECT_EQ(fetch_now(client, get(mock.origin() + first)).body, "first");
      const std::size_t idle_on = mock.requests().back().connection;
      ASSERT_TRUE(mock.wait_closed(closed + 1));
      const std::string body = "payload " + std::to_string(++n);
      Request next = method == Method::Get ? get(mock.origin() + "/next")
                                           : post(mock.origin() + "/next", body);
      Outcome out = fetch_now(client, next);
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body, method == Method::Get ? "GET " : "POST " + body);
      EXPECT_NE(mock.requests().back().connection, idle_on);
    }
  }
  EXPECT_EQ(mock.requests().size(), 8u) << "each call sent once";
}

// A provider that ends each connection right after its answer, without announcing it: calls
// made straight after one another are all answered, each sent once, its body whole.
TEST_F(HttpsClientTest, ConnectionEndedUnannouncedAfterTheAnswerIsReplaced) {
  using Close = Answer::Close;
  for (Close how : {Close::Fin, Close::Notify}) {
    SCOPED_TRACE(how == Close::Fin ? "FIN" : "close_notify");
    MockProvider mock;
    mock.on("/bye", [how](const zelk::test::Recorded& r) {
      return Answer::of(200, r.method + " " + r.body).closing(how);
    });
    auto client = make_client();
    constexpr int calls = 20;
    for (int i = 0; i < calls; ++i) {
      const std::string body = "call " + std::to_string(i);
      Request r = i % 2 ? post(mock.origin() + "/bye", body) : get(mock.origin() + "/bye");
      Outcome out = fetch_now(client, r);
      EXPECT_EQ(out.error, "") << i;
      EXPECT_EQ(out.body, i % 2 ? "POST " + body : "GET ") << i;
    }
    EXPECT_EQ(mock.requests().size(), std::size_t{calls});
    EXPECT_EQ(mock.connections(), std::size_t{calls});
  }
}

// A request on a reused connection that the provider ends without a word of answer is sent
// once more, on a new connection, GET and POST alike, and the caller gets that answer. On a
// new connection the same ending is a failure, with the request sent once.
TEST_F(HttpsClientTest, RequestOnReusedConnectionEndedUnansweredIsSentAgain) {
  for (Method method : {Method::Get, Method::Post}) {
    SCOPED_TRACE(method == Method::Get ? "GET" : "POST");
    MockProvider mock;
    // The first request of each connection is answered, any later one is met with a close.
    auto per_connection = std::make_shared<std::map<std::size_t, int>>();
    mock.on("/p", [per_connection](const zelk::test::Recorded& r) {
      return ++(*per_connection)[r.connection] == 1 ? Answer::of(200, "answered " + r.body)
                                                    : Answer::of(200).cut_before_head();
    });
    auto client = make_client();
    EXPECT_EQ(fetch_now(client, post(mock.origin() + "/p", "opening")).body, "answered opening");
    Request again =
        method == Method::Get ? get(mock.origin() + "/p") : post(mock.origin() + "/p", "again");
    Outcome out = fetch_now(client, again);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.body, "answered " + again.body);
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].connection, 1u);
    EXPECT_EQ(seen[2].connection, 2u);
    EXPECT_EQ(seen[1].head, seen[2].head);
    EXPECT_EQ(seen[1].body, again.body);
    EXPECT_EQ(seen[2].body, again.body);
  }
  MockProvider mock;
  mock.on("/never", Answer::of(200).cut_before_head());
  EXPECT_EQ(fetch_now(make_client(), post(mock.origin() + "/never", "x")).error,
            "error sending request for url (" + mock.origin() + "/never)");
  EXPECT_EQ(mock.requests().size(), 1u);
}

// A new TLS connection to an origin resumes the session of the one before it, so a provider
// that closes its connections costs a full handshake only once.
TEST_F(HttpsClientTest, NewConnectionsToAnOriginResumeItsTlsSession) {
  MockProvider mock;
  mock.on("/once", Answer::of(200, "once").with_header("Connection", "close"));
  auto client = make_client();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fetch_now(client, get(mock.origin() + "/once")).body, "once");
  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(mock.connections(), 3u);
  EXPECT_FALSE(seen[0].resumed);
  EXPECT_TRUE(seen[1].resumed);
  EXPECT_TRUE(seen[2].resumed);
  // Another origin (the same server by another name) starts its own session.
  MockProvider other;
  other.on("/once", Answer::of(200, "once").with_header("Connection", "close"));
  EXPECT_EQ(fetch_now(client, get(other.origin() + "/once")).body, "once");
  EXPECT_FALSE(other.requests().at(0).resumed);
}

TEST_F(HttpsClientTest, ProxyVariablesAreHonoured) {
  MockProvider proxy(MockProvider::Mode::Http);
  proxy.on("http://provider.invalid/search", Answer::of(200, "via proxy"));
  // The variables are read when a client is built, and only then: a client built with one keeps
  // its proxy after the variable is gone, and one built without it never takes it up.
  {
    std::shared_ptr<Client> client;
    {
      ScopedEnv env("http_proxy", proxy.origin());
      client = make_client();
    }
    Outcome out = fetch_now(client, get("http://provider.invalid/search?q=1"));
    EXPECT_EQ(out.body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://provider.invalid/search?q=1");
  }
  {
    auto client = make_client();
    ScopedEnv env("http_proxy", proxy.origin());
    Outcome out = fetch_now(client, get("http://provider.invalid/search"));
    EXPECT_EQ(out.error, "error sending request for url (http://provider.invalid/search)");
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  // Upper-case HTTP_PROXY is never honoured.
  {
    ScopedEnv env("HTTP_PROXY", proxy.origin());
    auto client = make_client();
    Outcome out = fetch_now(client, get("http://provider.invalid/search"));
    EXPECT_EQ(out.error, "error sending request for url (http://provider.invalid/search)");
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  {
    ScopedEnv env("http_proxy", proxy.origin());
    ScopedEnv bypass("no_proxy", "provider.invalid");
    auto client = make_client();
    Outcome out = fetch_now(client, get("http://provider.invalid/search"));
    EXPECT_EQ(out.error, "error sending request for url (http://provider.invalid/search)");
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

// ---- an HTTP/2 provider: nginx with TLS and http2, started here on loopback ----

// nginx offering HTTP/2 in the handshake, with a location that resets its stream. Its access
// log tells each request's connection and protocol.
class Http2Provider : public zelk::test::NginxProvider {
 public:
  bool start() { return NginxProvider::start("ssl http2", "location = /reset { return 444; }"); }

  struct Seen {
    std::string connection, protocol, uri;
  };
  // The requests nginx has logged, once there are `n` of them (it logs each as it ends).
  std::vector<Seen> seen(std::size_t n) const {
    std::vector<Seen> out;
    for (int tries = 0; tries < 500; ++tries) {
      out.clear();
      std::istringstream in(access_log());
      for (Seen s; in >> s.connection >> s.protocol >> s.uri;) out.push_back(s);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }
};

// A provider that offers HTTP/2 gets it, and calls made at once share one connection as streams;
// a stream the provider resets fails as a call that got no answer, and the others go on.
TEST_F(HttpsClientTest, Http2ProviderGetsConcurrentCallsOnOneConnection) {
  Http2Provider h2;
  if (!h2.installed()) GTEST_SKIP() << h2.missing();
  ASSERT_TRUE(h2.start()) << h2.log();
  auto client = make_client({.origin = h2.origin()});
  constexpr int calls = 8;
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < calls; ++i) {
    const std::string url = h2.origin() + "/search?i=" + std::to_string(i);
    futures.push_back(
        spawn(fetch(client, i % 2 ? post(url, R"({"q":1})", {{"Content-Type", "application/json"}})
                                  : get(url, {{"X-Api-Key", "k"}})),
              i));
  }
  for (auto& f : futures) {
    Outcome out = f.get();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, R"({"results":[]})");
  }
  Outcome reset = fetch_now(client, get(h2.origin() + "/reset?key=secret"));
  EXPECT_EQ(reset.error, "error sending request for url (" + h2.origin() + "/reset)");
  EXPECT_EQ(fetch_now(client, get(h2.origin() + "/search?after")).status, 200u);

  auto seen = h2.seen(calls + 2);
  ASSERT_GE(seen.size(), std::size_t{calls}) << h2.log();
  std::set<std::string> connections;
  for (int i = 0; i < calls; ++i) {
    EXPECT_EQ(seen[i].protocol, "HTTP/2.0") << seen[i].uri;
    connections.insert(seen[i].connection);
  }
  EXPECT_EQ(connections.size(), 1u) << "the calls made at once shared one connection";
}

// ---- through a forward proxy: tinyproxy, started here on loopback ----

using ForwardProxy = zelk::test::Tinyproxy;

// A client built while the given variables are set (they are gone again before it is used).
std::shared_ptr<Client> client_under(asio::io_context& loop,
                                     std::vector<std::pair<const char*, std::string>> env,
                                     Settings s = {}) {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, value] : env) set.push_back(std::make_unique<ScopedEnv>(name, value));
  auto c = Client::create(loop.get_executor(), std::move(s));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

// Through the proxy the provider is reached by CONNECT alone, and the certificate rules are the
// ones of a direct call: a certificate naming the host only in its common name, or naming
// another host, is refused either way; an intermediate CA given as the extra trust is an anchor
// either way; and a host in no_proxy goes straight.
TEST_F(HttpsClientTest, ThroughAForwardProxyTheTlsRulesAreTheSame) {
  using zelk::test::CertNames;
  using zelk::test::issue_server_cert;
  ForwardProxy proxy;
  if (!proxy.installed()) GTEST_SKIP() << proxy.missing();
  const auto cn_only = issue_server_cert(CertNames{"127.0.0.1", nullptr});
  const auto other_host = issue_server_cert(CertNames{"127.0.0.1", "DNS:provider.example"});
  const auto chained = issue_server_cert(CertNames{"x", "IP:127.0.0.1", true});
  struct Case {
    const char* name;
    std::unique_ptr<MockProvider> mock;
    std::string trust;  // the extra CA certificates
    bool answered;
  };
  Case cases[] = {
      {"the usual certificate", std::make_unique<MockProvider>(), test_pki().ca_pem, true},
      {"host only in the common name",
       std::make_unique<MockProvider>(cn_only.chain_pem, cn_only.key_pem), test_pki().ca_pem,
       false},
      {"another host's certificate",
       std::make_unique<MockProvider>(other_host.chain_pem, other_host.key_pem), test_pki().ca_pem,
       false},
      {"an intermediate CA as the only anchor",
       std::make_unique<MockProvider>(chained.chain_pem, chained.key_pem), chained.intermediate_pem,
       true},
  };
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) ports.push_back(c.mock->port());
  ASSERT_TRUE(proxy.start(ports)) << proxy.log();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.mock->on("/search", Answer::json(200, "{}"));
    const std::string url = c.mock->origin() + "/search?key=secret";
    const std::string refused = "error sending request for url (" + c.mock->origin() + "/search)";
    for (bool proxied : {false, true}) {
      SCOPED_TRACE(proxied ? "through the proxy" : "direct");
      std::vector<std::pair<const char*, std::string>> env;
      if (proxied) env.emplace_back("https_proxy", proxy.url());
      auto client = client_under(loop(0), env, {.extra_ca_pem = c.trust});
      Outcome out = fetch_now(client, get(url));
      EXPECT_EQ(out.error, c.answered ? "" : refused);
      EXPECT_EQ(out.status, c.answered ? 200u : 0u);
    }
    EXPECT_EQ(c.mock->requests().size(), c.answered ? 2u : 0u);
  }
  // The proxy saw one CONNECT per proxied call and nothing else.
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), std::size(cases)) << proxy.log();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "CONNECT 127.0.0.1:" + std::to_string(ports[i]) + " HTTP/1.1");
  }

  // no_proxy exempts its hosts; all_proxy serves https URLs when no https_proxy is set.
  MockProvider mock;
  mock.on("/search", Answer::json(200, "{}"));
  auto exempt =
      client_under(loop(0), {{"https_proxy", proxy.url()}, {"no_proxy", "localhost,127.0.0.1"}},
                   {.extra_ca_pem = test_pki().ca_pem});
  EXPECT_EQ(fetch_now(exempt, get(mock.origin() + "/search")).status, 200u);
  EXPECT_EQ(proxy.requests().size(), std::size(cases)) << "no_proxy went straight";
  auto everything =
      client_under(loop(0), {{"ALL_PROXY", proxy.url()}}, {.extra_ca_pem = test_pki().ca_pem});
  // The proxy allows CONNECT only to the ports it was given.
  EXPECT_EQ(fetch_now(everything, get(mock.origin() + "/search")).error,
            "error sending request for url (" + mock.origin() + "/search)");
  EXPECT_EQ(proxy.requests().size(), std::size(cases) + 1);
}

// A proxy that is down, or answers the CONNECT with 407 or 502, fails the call as one that got
// no answer; each kind of failure is told in one warn line, naming the proxy without its
// credentials, however many calls it fails in a row.
TEST_F(HttpsClientTest, AFailingProxyIsTheSendingFailureToldOncePerEpisode) {
  MockProvider provider;
  const std::string target = "127.0.0.1:" + std::to_string(provider.port());
  MockProvider answering(MockProvider::Mode::Http);
  std::atomic<unsigned> status{407};
  answering.on(target, [&status](const zelk::test::Recorded&) {
    Answer a = Answer::of(status, "no");
    return status == 407 ? a.with_header("Proxy-Authenticate", "Basic realm=\"p\"") : a;
  });
  const std::uint16_t down = zelk::test::unused_port();
  const std::string answering_name = "http://127.0.0.1:" + std::to_string(answering.port());
  const std::string down_name = "http://127.0.0.1:" + std::to_string(down);

  struct Filter {
    Filter() { zelk::log::init("zelk_broker_server::provider=warn", "1"); }
    ~Filter() { zelk::log::init(nullptr, nullptr); }
  } filter;
  const std::string url = provider.origin() + "/search?key=k";
  const std::string failed = "error sending request for url (" + provider.origin() + "/search)";
  testing::internal::CaptureStdout();
  auto to_down = client_under(loop(0), {{"https_proxy", "http://u:secret@" + down_name.substr(7)}},
                              {.extra_ca_pem = test_pki().ca_pem, .service = "exa"});
  auto to_answering = client_under(loop(0), {{"all_proxy", answering.origin()}},
                                   {.extra_ca_pem = test_pki().ca_pem, .service = "exa"});
  std::vector<std::string> errors;
  for (int i = 0; i < 2; ++i) errors.push_back(fetch_now(to_down, get(url)).error);
  for (int i = 0; i < 2; ++i) errors.push_back(fetch_now(to_answering, get(url)).error);
  status = 502;
  for (int i = 0; i < 2; ++i) errors.push_back(fetch_now(to_answering, get(url)).error);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& e : errors) EXPECT_EQ(e, failed);
  EXPECT_EQ(provider.requests().size(), 0u);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("proxy failed") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_NE(lines[0].find("service=exa proxy=\"" + down_name +
                          "\" answer=\"could not be reached: "
                          "Connection refused\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("proxy=\"" + answering_name +
                          "\" answer=\"answered 407 Proxy Authentication Required\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("answer=\"answered 502 Bad Gateway\""), std::string::npos) << lines[2];
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// ---- helpers ----

// The start-up check of the library, over descriptions of libraries that lack one need or more.
TEST(LibraryShortfalls, NamesEachMissingNeed) {
  const char* const both[] = {"dict", "http", "https", nullptr};
  const char* const http_only[] = {"http", nullptr};
  const int fit_features = CURL_VERSION_SSL | CURL_VERSION_ASYNCHDNS;
  struct Case {
    const char* name;
    const char* version;
    unsigned version_num;
    int features;
    const char* ssl_version;
    const char* const* protocols;
    std::vector<std::string> lacks;
  };
  const std::string tls = "TLS through OpenSSL (CURLOPT_SSL_CTX_FUNCTION), found ";
  const Case cases[] = {
      {"fit", "7.88.1", 0x075801, fit_features, "OpenSSL/3.0.11", both, {}},
      {"oldest fit", "7.85.0", 0x075500, fit_features, "OpenSSL/1.1.1w", both, {}},
      {"OpenSSL chosen among several",
       "8.5.0",
       0x080500,
       fit_features,
       "OpenSSL/3.0.11 (GnuTLS/3.8.3)",
       both,
       {}},
      {"too old",
       "7.84.0",
       0x075400,
       fit_features,
       "OpenSSL/3.0.11",
       both,
       {"libcurl 7.85.0 or later (CURLOPT_PROTOCOLS_STR), found 7.84.0"}},
      {"GnuTLS", "7.88.1", 0x075801, fit_features, "GnuTLS/3.7.9", both, {tls + "GnuTLS/3.7.9"}},
      {"another chosen among several",
       "8.5.0",
       0x080500,
       fit_features,
       "GnuTLS/3.8.3 (OpenSSL/3.0.11)",
       both,
       {tls + "GnuTLS/3.8.3 (OpenSSL/3.0.11)"}},
      {"no TLS",
       "7.88.1",
       0x075801,
       CURL_VERSION_ASYNCHDNS,
       nullptr,
       both,
       {tls + "no TLS library"}},
      {"blocking resolver",
       "7.88.1",
       0x075801,
       CURL_VERSION_SSL,
       "OpenSSL/3.0.11",
       both,
       {"name resolution that does not block (threaded resolver or c-ares)"}},
      {"no https",
       "7.88.1",
       0x075801,
       fit_features,
       "OpenSSL/3.0.11",
       http_only,
       {"the https protocol"}},
      {"nothing",
       "7.50.0",
       0x073200,
       0,
       nullptr,
       nullptr,
       {"libcurl 7.85.0 or later (CURLOPT_PROTOCOLS_STR), found 7.50.0", tls + "no TLS library",
        "name resolution that does not block (threaded resolver or c-ares)", "the http protocol",
        "the https protocol"}},
  };
  for (const Case& c : cases) {
    curl_version_info_data info{};
    info.version = c.version;
    info.version_num = c.version_num;
    info.features = c.features;
    info.ssl_version = c.ssl_version;
    info.protocols = c.protocols;
    EXPECT_EQ(zelk::https::detail::library_shortfalls(info), c.lacks) << c.name;
  }
  // The library these tests run with has what the client needs.
  EXPECT_EQ(zelk::https::detail::library_shortfalls(*curl_version_info(CURLVERSION_NOW)),
            std::vector<std::string>{});
}

// A URL under the configured origin is read without libcurl only when libcurl would read it the
// same: same origin, same request target. The rest is left to libcurl.
TEST(ConfiguredOrigin, ReadsPlainUrlsAsLibcurlDoesAndLeavesTheRestToIt) {
  using zelk::https::detail::ConfiguredOrigin;
  using zelk::https::detail::parse_origin;
  const char* origins[] = {"https://api.example.com", "https://API.Example.com:8443/v1",
                           "http://127.0.0.1:8080", "https://[::1]:9443/p/q"};
  const char* plain[] = {"/search", "/a/b.json", "/a-b_c~d/", "/s?q=1&r=a+b", "/x?a.b-c_d~e=f"};
  const char* left[] = {"",         "?q=1",   "/s?",   "/a/./b",       "/a/../b",  "/.hidden",
                        "//x",      "/a//b",  "/%7Eu", "/s?q=%20",     "/p#frag",  "/p?q#f",
                        "/a\\b",    "/a b",   "/a\tb", "/caf\xc3\xa9", "/s?a=b?c", "/s?a/b",
                        "/s?a=b,c", "/a;v=1", "/a:b",  "/@x",          "x/y",      "/a/.",
                        "/a/.."};
  for (std::string origin : origins) {
    const ConfiguredOrigin configured(origin);
    auto same_as_libcurl = [&](const std::string& url) {
      std::string target = "unchanged";
      std::string curl_target;
      auto read = configured.read(url, &target);
      auto curl = parse_origin(url, &curl_target);
      if (!read) {
        EXPECT_EQ(target, "unchanged");
        return false;
      }
      EXPECT_TRUE(curl);
      if (curl) {
        EXPECT_EQ(*read, *curl);
        EXPECT_EQ(target, curl_target);
      }
      EXPECT_EQ(configured.read(url, nullptr), read);
      return true;
    };
    for (std::string suffix : plain) {
      SCOPED_TRACE(origin + suffix);
      EXPECT_TRUE(same_as_libcurl(origin + suffix));
    }
    for (std::string suffix : left) {
      SCOPED_TRACE(origin + suffix);
      EXPECT_FALSE(same_as_libcurl(origin + suffix));
    }
    // Another origin's URL, or one past the length read here, is libcurl's too.
    EXPECT_FALSE(same_as_libcurl("https://other.example.com/search"));
    EXPECT_FALSE(same_as_libcurl(origin + "/" + std::string(9000, 'a')));
  }
  // An origin whose own text libcurl could rewrite reads nothing itself.
  for (std::string origin :
       {"HTTPS://api.example.com", "https://user@api.example.com", "https://h%41st.example.com",
        "https://api.example.com/v%31", "not a url", ""}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(ConfiguredOrigin(origin).read(origin + "/search", nullptr));
  }
}

// The proxy variables as libcurl reads them: the first set variable of each list decides, even
// when empty; upper-case HTTP_PROXY counts for nothing.
TEST(Proxies, AreReadByLibcurlsConventions) {
  using zelk::https::Proxies;
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    Proxies read;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"https_proxy before HTTPS_PROXY before all_proxy",
       {{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}, {"all_proxy", "c"}},
       {"a", "c", ""}},
      {"HTTPS_PROXY before all_proxy", {{"HTTPS_PROXY", "b"}, {"all_proxy", "c"}}, {"b", "c", ""}},
      {"all_proxy before ALL_PROXY", {{"all_proxy", "c"}, {"ALL_PROXY", "d"}}, {"c", "c", ""}},
      {"ALL_PROXY alone", {{"ALL_PROXY", "d"}}, {"d", "d", ""}},
      {"http_proxy for http only", {{"http_proxy", "h"}}, {"", "h", ""}},
      {"HTTP_PROXY never", {{"HTTP_PROXY", "H"}}, {"", "", ""}},
      {"an empty https_proxy means none", {{"https_proxy", ""}, {"all_proxy", "c"}}, {"", "c", ""}},
      {"no_proxy before NO_PROXY", {{"no_proxy", "x"}, {"NO_PROXY", "y"}}, {"", "", "x"}},
      {"NO_PROXY alone", {{"NO_PROXY", "y"}}, {"", "", "y"}},
  };
  for (const auto& c : cases) {
    Proxies p = Proxies::read([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(p.https, c.read.https) << c.name;
    EXPECT_EQ(p.http, c.read.http) << c.name;
    EXPECT_EQ(p.no_proxy, c.read.no_proxy) << c.name;
  }
}

TEST(Proxies, AreNamedWithoutTheirCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user:secret@proxy.example:8080/", "http://proxy.example:8080"},
      {"https://user@proxy.example", "https://proxy.example"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"socks5h://u:p@[::1]:1080", "socks5h://[::1]:1080"},
  };
  for (const auto& [proxy, name] : cases) EXPECT_EQ(zelk::https::proxy_name(proxy), name) << proxy;
}

// The policy holds in each new OpenSSL context whatever the context allowed before (as a
// permissive OPENSSL_CONF would leave it): TLS 1.2 at least, the host checked in subjectAltName
// only, without partial wildcards.
TEST(TlsPolicy, EachContextGetsTheFloorAndTheHostRules) {
  struct Case {
    const char* host;
    const char* names;  // the certificate's subjectAltName
    bool matches;
  };
  const Case cases[] = {
      {"127.0.0.1", "IP:127.0.0.1", true},
      {"127.0.0.1", nullptr, false},  // named only in its common name
      {"[::1]", "IP:::1", true},
      {"api.example.com", "DNS:api.example.com", true},
      {"api.example.com", nullptr, false},
      {"api.example.com", "DNS:*.example.com", true},
      {"api.example.com", "DNS:a*.example.com", false},
      {"api.example.com", "DNS:other.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(" / ") + (c.names ? c.names : "no subjectAltName"));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    ASSERT_EQ(zelk::https::tls::prepare(ctx, test_pki().ca_pem, c.host), CURLE_OK);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    // Verified as a handshake would: the leaf, issued for the case, against the context's store
    // and parameters.
    std::string cn = c.host;
    auto issued = zelk::test::issue_server_cert({cn.c_str(), c.names});
    BIO* bio = BIO_new_mem_buf(issued.chain_pem.data(), static_cast<int>(issued.chain_pem.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(leaf, nullptr);
    SSL* ssl = SSL_new(ctx);
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(vctx), SSL_get0_param(ssl));
    EXPECT_EQ(X509_verify_cert(vctx) == 1, c.matches)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
    X509_STORE_CTX_free(vctx);
    SSL_free(ssl);
    X509_free(leaf);
    SSL_CTX_free(ctx);
  }
}

TEST(LoadExtraCa, Cases) {
  EXPECT_EQ(*zelk::https::load_extra_ca(nullptr), "");
  EXPECT_EQ(*zelk::https::load_extra_ca(""), "");
  EXPECT_EQ(*zelk::https::load_extra_ca(test_pki().ca_file.c_str()), test_pki().ca_pem);
  auto missing = zelk::https::load_extra_ca("/nonexistent/ca.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("ZELK_EXTRA_CA_CERTS"), std::string::npos);
  std::string junk = ::testing::TempDir() + "/junk.pem";
  std::ofstream(junk) << "no certificate here\n";
  auto empty = zelk::https::load_extra_ca(junk.c_str());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().find("ZELK_EXTRA_CA_CERTS"), std::string::npos);
}

TEST(ProviderOrigin, Cases) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: an error naming the variable
  };
  const Case cases[] = {
      {nullptr, "https://api.default.example"},
      {"", "https://api.default.example"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com:8443/v1/", "https://api.example.com:8443/v1"},
      {"https://api.example.com/v1//", "https://api.example.com/v1"},
      {"HTTPS://api.example.com", "HTTPS://api.example.com"},
      {"https://127.0.0.1:4433", "https://127.0.0.1:4433"},
      {"https://[2001:db8::1]:443/p", "https://[2001:db8::1]:443/p"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.8.7/", "http://127.9.8.7"},
      {"http://localhost:9000/mock", "http://localhost:9000/mock"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://api.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://localhost.example.com", nullptr},
      {"ftp://api.example.com", nullptr},
      {"api.example.com", nullptr},
      {"//api.example.com", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://api.example.com?x=1", nullptr},
      {"https://api.example.com/v1?x=1", nullptr},
      {"https://api.example.com/#frag", nullptr},
      {"https://user:pw@api.example.com", nullptr},
      {"https://user@api.example.com", nullptr},
      {"https://api.example.com:99999", nullptr},
      {"https://api.example.com:port", nullptr},
      {"https://api example.com", nullptr},
      {" https://api.example.com", nullptr},
      {"https:api.example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got =
        zelk::https::provider_origin("ZELK_EXA_ORIGIN", c.value, "https://api.default.example");
    std::string label = c.value ? c.value : "(unset)";
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label << " -> " << *got;
      EXPECT_NE(got.error().find("ZELK_EXA_ORIGIN"), std::string::npos) << label;
    }
  }
}

TEST(FormUrlencode, Cases) {
  struct Case {
    zelk::https::FormPairs pairs;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"q", "rust async"}}, "q=rust+async"},
      {{{"q", "a&b=c"}, {"num", "10"}}, "q=a%26b%3Dc&num=10"},
      {{{"safe", "AZaz09*-._"}}, "safe=AZaz09*-._"},
      {{{"tilde", "~!'()"}}, "tilde=%7E%21%27%28%29"},
      {{{"plus", "1+1"}, {"slash", "a/b?"}}, "plus=1%2B1&slash=a%2Fb%3F"},
      {{{"utf8", "caf\xc3\xa9 \xe2\x82\xac"}}, "utf8=caf%C3%A9+%E2%82%AC"},
      {{{"ctl", std::string_view("\t\n\0", 3)}}, "ctl=%09%0A%00"},
      {{{"k y", ""}}, "k+y="},
      {{{"percent", "100%"}}, "percent=100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelk::https::form_urlencode(c.pairs), c.want);
  EXPECT_EQ(zelk::https::form_urlencode({{"a", "1"}, {"b", "2 3"}}), "a=1&b=2+3");
}

TEST(StatusText, Cases) {
  const std::pair<unsigned, const char*> cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {419, "419 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(zelk::status_text(code), want);
}

TEST(UrlWithoutQuery, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/search?api_key=s", "https://a.example/search"},
      {"https://a.example/search", "https://a.example/search"},
      {"https://a.example/p#frag", "https://a.example/p"},
      {"https://a.example/?", "https://a.example/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zelk::https::url_without_query(in), want);
}

}  // namespace
