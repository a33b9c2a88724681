// The HTTPS client's TLS policy and head bound at their edges, end to end against programs
// started on loopback: a provider that speaks only TLS 1.0 and 1.1 while OPENSSL_CONF allows
// them, answer heads around the client's bound, and an HTTPS proxy's own certificate. Every
// case runs directly and through a proxy, and fails the same way on both.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "https/client.hpp"
#include "support/daemon.hpp"
#include "support/mock_provider.hpp"
#include "support/nginx_provider.hpp"
#include "support/proxy_daemons.hpp"
#include "support/server.hpp"
#include "support/shell.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::https::Client;
using zelk::https::Request;
using zelk::test::Answer;
using zelk::test::Daemon;
using zelk::test::foreign_pki;
using zelk::test::MockProvider;
using zelk::test::test_pki;
using zelk::test::Tinyproxy;
using zelk::test::TlsTerminator;

using Vars = std::vector<std::pair<const char*, std::string>>;

// Sets environment variables for one scope. They are only changed while no call is running.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<const char*> names_;
};

// What one GET came to.
struct Outcome {
  std::string error;  // the call's failure text, or the body's; empty when all went well
  unsigned status = 0;
  std::string body;
};

std::string sending_error(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

// One client loop on a thread of its own; calls are made from the test thread and waited for.
class TlsEdges : public ::testing::Test {
 protected:
  TlsEdges() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TlsEdges() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A client trusting `extra_ca_pem`, built while `env` is set (the proxy variables are read
  // then, and only then).
  std::shared_ptr<Client> client(const std::string& extra_ca_pem, const Vars& env = {}) {
    ScopedEnv set(env);
    auto c = Client::create(io_.get_executor(), {.extra_ca_pem = extra_ca_pem, .service = "exa"});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? *c : nullptr;
  }

  Outcome get(std::shared_ptr<Client> c, std::string url) {
    // The request is made out here: GCC 12 mis-copies an aggregate built in a co_await.
    auto call = [](std::shared_ptr<Client> c, Request request) -> asio::awaitable<Outcome> {
      auto whole = co_await c->fetch(std::move(request), asio::use_awaitable);
      if (!whole) co_return Outcome{whole.error(), 0, {}};
      if (!whole->body) co_return Outcome{whole->body.error(), whole->status, {}};
      co_return Outcome{{}, whole->status, *whole->body};
    };
    Request request{Request::Method::Get, std::move(url), {}, {}};
    auto f = asio::co_spawn(io_, call(std::move(c), std::move(request)), asio::use_future);
    // Generous: a slow machine, a sanitizer build, daemons starting alongside.
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      std::abort();
    }
    return f.get();
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// ---- TLS below 1.2, while OpenSSL's configuration allows it ----

// nginx speaking TLS 1.0 and 1.1 only, with ciphers of any strength, answering /search.
class OldTlsProvider : public zelk::test::NginxProvider {
 public:
  bool start() {
    return NginxProvider::start(
        "ssl", "ssl_protocols TLSv1 TLSv1.1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;");
  }
};

// An OpenSSL configuration that lowers the library's own floor to TLS 1.0 and its security level
// to 0, for every program that reads it at start.
constexpr const char* permissive_openssl_conf =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "ssl_conf = ssl_module\n"
    "[ssl_module]\n"
    "system_default = tls_system_default\n"
    "[tls_system_default]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT:@SECLEVEL=0\n";

// OpenSSL reads OPENSSL_CONF once, when the library starts, and this test process started it
// long ago; so the client runs in the server binary, started with the configuration, and is
// asked through the exa service. It refuses the provider, directly and through the forward
// proxy, with the usual sending failure. The same libcurl and OpenSSL, in the curl program
// under the same configuration, do reach the provider both ways (and do not without the
// configuration): the refusal is the client's own floor.
TEST_F(TlsEdges, TlsBelowOnePointTwoIsRefusedWhateverOpensslConfAllows) {
  OldTlsProvider provider;
  Tinyproxy proxy;
  if (!provider.installed()) GTEST_SKIP() << provider.missing();
  if (!proxy.installed()) GTEST_SKIP() << proxy.missing();
  ASSERT_TRUE(provider.start()) << provider.log();
  ASSERT_TRUE(proxy.start({provider.port()})) << proxy.log();
  zelk::test::TempDir scratch;
  const std::string conf = scratch.path() + "/openssl.cnf";
  std::ofstream(conf) << permissive_openssl_conf;

  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"exa.search","params":{"query":"q"}})";
  const std::string refused = R"({"error":{"code":-32603,"message":"Request failed: )" +
                              sending_error(provider.origin() + "/search") +
                              R"("},"id":1,"jsonrpc":"2.0"})";
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through the proxy" : "direct");
    zelk::test::Env env{{"EXA_API_KEYS", "k"},
                        {"EXA_API_URL", provider.origin()},
                        {"ZELK_EXTRA_CA_CERTS", test_pki().ca_file},
                        {"OPENSSL_CONF", conf}};
    if (proxied) env.emplace_back("https_proxy", proxy.url());
    zelk::test::ServerProcess server(env);
    EXPECT_EQ(zelk::test::rpc(server.socket("exa"), call), refused) << server.stderr_text();
  }
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(provider.port()) + " HTTP/1.1";
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{connect}) << proxy.log();

  auto curl = [&](const std::string& openssl_conf, bool proxied) {
    std::vector<std::string> argv{"env",
                                  "OPENSSL_CONF=" + openssl_conf,
                                  "curl",
                                  "-sS",
                                  "--tlsv1.0",
                                  "--cacert",
                                  test_pki().ca_file,
                                  "-d",
                                  "{}"};
    for (const std::string& a : proxied ? std::vector<std::string>{"--proxy", proxy.url()}
                                        : std::vector<std::string>{"--noproxy", "*"}) {
      argv.push_back(a);
    }
    argv.push_back(provider.origin() + "/search");
    return zelk::test::run(argv);
  };
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "curl through the proxy" : "curl direct");
    auto allowed = curl(conf, proxied);
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_EQ(allowed.out, R"({"results":[]})");
    auto usual = curl("/dev/null", proxied);
    EXPECT_NE(usual.status, 0) << usual.out;
  }
}

// ---- answer heads around the client's bound ----

// The lines of an answer head that are not filler.
constexpr std::string_view status_line = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view last_lines = "Content-Length: 2\r\n\r\n";

// An answer head of exactly `bytes` (status line and blank line included) followed by a body of
// "ok": filler header lines of `line` bytes each (the first takes what is left over), or one
// line of all the filler when `line` is zero.
std::string answer_with_head_of(std::size_t bytes, std::size_t line) {
  std::size_t fill = bytes - status_line.size() - last_lines.size();
  const std::size_t lines = line ? fill / line : 1;
  std::string head(status_line);
  for (std::size_t i = 0; i < lines; ++i) {
    std::size_t size = line ? line + (i == 0 ? fill % line : 0) : fill;
    std::string name = "X-Filler-" + std::to_string(i) + ": ";
    head += name + std::string(size - name.size() - 2, 'v') + "\r\n";
  }
  head += last_lines;
  EXPECT_EQ(head.size(), bytes);
  return head + "ok";
}

// A head of 120 kB in many lines is read, and so is one of exactly the client's bound; a byte
// more is the sending failure. A header line of 100 kB is libcurl's own bound, one byte short of
// it is read. Through the forward proxy the same: the proxy's answer to CONNECT does not count
// against the provider's head.
TEST_F(TlsEdges, AnswerHeadsAreBoundTheSameDirectlyAndThroughAProxy) {
  Tinyproxy proxy;
  if (!proxy.installed()) GTEST_SKIP() << proxy.missing();
  constexpr std::size_t bound = zelk::https::answer_head_limit;
  // libcurl's bound on one header line, its CRLF included, as a whole head with that line.
  constexpr std::size_t line_bound = 100 * 1024 + status_line.size() + last_lines.size();
  struct Case {
    const char* path;
    std::size_t bytes;
    std::size_t line;  // 0: one filler line
    bool answered;
  };
  const Case cases[] = {
      {"/120k", 120 * 1024, 100, true},
      {"/bound", bound, 100, true},
      {"/bound-and-one", bound + 1, 100, false},
      {"/bound-in-long-lines", bound, 50 * 1024, true},
      {"/bound-and-one-in-long-lines", bound + 1, 50 * 1024, false},
      {"/line-under", line_bound - 1, 0, true},
      {"/line-at", line_bound, 0, false},
  };
  MockProvider mock;
  for (const Case& c : cases)
    mock.on(c.path, Answer::verbatim(answer_with_head_of(c.bytes, c.line)));
  ASSERT_TRUE(proxy.start({mock.port()})) << proxy.log();
  auto direct = client(test_pki().ca_pem);
  auto proxied = client(test_pki().ca_pem, {{"https_proxy", proxy.url()}});
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = mock.origin() + c.path;
    for (const auto& via : {direct, proxied}) {
      SCOPED_TRACE(via == direct ? "direct" : "through the proxy");
      Outcome out = get(via, url);
      EXPECT_EQ(out.error, c.answered ? "" : sending_error(url));
      EXPECT_EQ(out.status, c.answered ? 200u : 0u);
      EXPECT_EQ(out.body, c.answered ? "ok" : "");
      EXPECT_EQ(mock.requests().size(), ++sent) << "the request went out";
    }
  }
  const auto tunnels = proxy.requests();
  EXPECT_FALSE(tunnels.empty()) << proxy.log();
  for (const auto& t : tunnels) {
    EXPECT_EQ(t, "CONNECT 127.0.0.1:" + std::to_string(mock.port()) + " HTTP/1.1");
  }
}

// ---- an HTTPS proxy's own certificate ----

// An HTTPS proxy (socat terminating TLS in front of tinyproxy) is held to a provider's rules, with
// the same trust: its certificate is taken when a CA of the extra certificates signed it, even an
// intermediate CA given alone; it is refused when its CA is not trusted, when it names the proxy
// in its common name only, or when it is for another address or host name. A refused proxy fails
// the call as any failing proxy does: the sending failure, and a warn line naming it and saying
// why. It is never asked for a tunnel, and the provider never sees the call.
TEST_F(TlsEdges, AnHttpsProxysCertificateIsHeldToTheProvidersRules) {
  using zelk::test::CertNames;
  using zelk::test::issue_server_cert;
  Tinyproxy forward;
  if (!forward.installed()) GTEST_SKIP() << forward.missing();
  if (TlsTerminator socat; !socat.installed()) GTEST_SKIP() << socat.missing();
  const auto& foreign = foreign_pki();
  const auto cn_only = issue_server_cert(CertNames{"localhost", nullptr});
  const auto chained = issue_server_cert(CertNames{"x", "IP:127.0.0.1", true});
  auto usual = std::make_shared<MockProvider>();
  // A provider whose certificate the same intermediate CA signed.
  auto under_intermediate = std::make_shared<MockProvider>(chained.chain_pem, chained.key_pem);
  struct Case {
    const char* name;
    std::string cert, key;  // the proxy's
    std::shared_ptr<MockProvider> provider;
    std::string trust;    // the extra CA certificates
    const char* host;     // the proxy's, in https_proxy
    const char* refusal;  // why the proxy's certificate is refused; null: it is taken
  };
  const Case cases[] = {
      {"signed by a CA of the extra certificates", foreign.server_cert_pem, foreign.server_key_pem,
       usual, test_pki().ca_pem + foreign.ca_pem, "127.0.0.1", nullptr},
      {"an intermediate CA as the only anchor", chained.chain_pem, chained.key_pem,
       under_intermediate, chained.intermediate_pem, "127.0.0.1", nullptr},
      {"signed by a CA not trusted", foreign.server_cert_pem, foreign.server_key_pem, usual,
       test_pki().ca_pem, "127.0.0.1", "unable to get local issuer certificate"},
      {"another address's certificate", test_pki().other_host_cert_pem,
       test_pki().other_host_key_pem, usual, test_pki().ca_pem, "127.0.0.1", "IP address mismatch"},
      {"the proxy named in the common name only", cn_only.chain_pem, cn_only.key_pem, usual,
       test_pki().ca_pem, "localhost", "hostname mismatch"},
      {"another host's certificate", test_pki().other_host_cert_pem, test_pki().other_host_key_pem,
       usual, test_pki().ca_pem, "localhost", "hostname mismatch"},
  };
  ASSERT_TRUE(forward.start({usual->port(), under_intermediate->port()})) << forward.log();
  for (const auto& p : {usual, under_intermediate}) p->on("/search", Answer::json(200, "{}"));
  struct Warnings {
    Warnings() { zelk::log::init("zelk_broker_server::provider=warn", "1"); }
    ~Warnings() { zelk::log::init(nullptr, nullptr); }
  } warnings;

  std::size_t tunnels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTerminator proxy;
    ASSERT_TRUE(proxy.start(c.cert, c.key, forward.port())) << proxy.log();
    const std::size_t seen = c.provider->requests().size();
    const std::string proxy_url =
        "https://" + std::string(c.host) + ":" + std::to_string(proxy.port());
    auto via = client(c.trust, {{"https_proxy", proxy_url}});
    const std::string url = c.provider->origin() + "/search";
    testing::internal::CaptureStdout();
    Outcome out = get(via, url + "?key=secret");
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.error, c.refusal ? sending_error(url) : "");
    EXPECT_EQ(out.status, c.refusal ? 0u : 200u);
    EXPECT_EQ(c.provider->requests().size(), seen + (c.refusal ? 0 : 1));
    if (!c.refusal) ++tunnels;
    EXPECT_EQ(forward.requests().size(), tunnels) << forward.log();
    const std::string told = c.refusal
                                 ? "proxy failed service=exa proxy=\"" + proxy_url +
                                       "\" answer=\"certificate refused: " + c.refusal + "\"\n"
                                 : "";
    EXPECT_EQ(logged.substr(std::min(logged.size(), logged.find("proxy failed"))), told);
  }
}

// The system's certificate store is read for neither a provider nor an HTTPS proxy: a CA placed
// where SSL_CERT_FILE or SSL_CERT_DIR point, which OpenSSL's default lookup takes (the openssl
// program, under the same variables, verifies the proxy with it), is not trusted.
TEST_F(TlsEdges, TheSystemStoreIsNeverRead) {
  Tinyproxy forward;
  TlsTerminator proxy;
  if (!forward.installed()) GTEST_SKIP() << forward.missing();
  if (!proxy.installed()) GTEST_SKIP() << proxy.missing();
  const auto& foreign = foreign_pki();
  MockProvider usual;
  MockProvider foreign_provider(foreign.server_cert_pem, foreign.server_key_pem);
  usual.on("/search", Answer::json(200, "{}"));
  foreign_provider.on("/search", Answer::json(200, "{}"));
  ASSERT_TRUE(forward.start({usual.port(), foreign_provider.port()})) << forward.log();
  ASSERT_TRUE(proxy.start(foreign.server_cert_pem, foreign.server_key_pem, forward.port()))
      << proxy.log();

  // The foreign CA as a file, and in a directory under its subject's hash as OpenSSL looks it up.
  zelk::test::TempDir store;
  const std::string file = store.path() + "/ca.pem", dir = store.path() + "/certs";
  std::ofstream(file) << foreign.ca_pem;
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  {
    BIO* bio = BIO_new_mem_buf(foreign.ca_pem.data(), static_cast<int>(foreign.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::ofstream(dir + "/" + name) << foreign.ca_pem;
  }
  for (const std::string& placed : {"SSL_CERT_FILE=" + file, "SSL_CERT_DIR=" + dir}) {
    SCOPED_TRACE(placed);
    auto verified = zelk::test::run({"env", placed, "openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(proxy.port()),
                                     "-verify_return_error", "-verify_ip", "127.0.0.1"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Verify return code: 0 (ok)"), std::string::npos) << verified.out;
  }

  ScopedEnv placed({{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", dir}});
  auto direct = client(test_pki().ca_pem);
  EXPECT_EQ(get(direct, usual.origin() + "/search").status, 200u);
  EXPECT_EQ(get(direct, foreign_provider.origin() + "/search").error,
            sending_error(foreign_provider.origin() + "/search"));
  auto via = client(test_pki().ca_pem, {{"https_proxy", proxy.url()}});
  EXPECT_EQ(get(via, usual.origin() + "/search").error, sending_error(usual.origin() + "/search"));
  EXPECT_EQ(usual.requests().size(), 1u);
  EXPECT_EQ(foreign_provider.requests().size(), 0u);
  EXPECT_EQ(forward.requests().size(), 0u) << forward.log();
}

}  // namespace
