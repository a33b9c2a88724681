// Request bodies held at once, over every connection of every service, stay under the process's
// cap: uploads that stall part way cannot grow the server without bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>

#include "support/probes.hpp"
#include "support/server.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* const all_services[] = {"serpapi", "serper", "exa", "scraperapi", "scrapfly", "ping"};

constexpr std::size_t mib = 1024 * 1024;
// The cap the server is started with, and a body just under the 2 MiB limit: four such bodies
// fit under the cap (with 400 bytes to spare), a fifth does not.
constexpr std::size_t cap = 8 * mib;
constexpr std::size_t announced = 2 * mib - 100;
constexpr std::size_t fitting = cap / announced;
static_assert(fitting == 4);
// What a stalled upload leaves unsent.
constexpr std::size_t withheld = 64 * 1024;

std::string rpc_head(std::size_t length, std::string_view extra = {}) {
  return "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

// A JSON-RPC body of exactly `size` bytes calling an unknown method.
std::string padded_body(std::size_t size) {
  std::string prefix = R"({"method":"x","pad":")", suffix = "\"}";
  return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix;
}

// True once the server has closed the connection (end of stream, or a reset when it closed with
// bytes of ours unread); false if any byte arrives first or nothing happens for a long time.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The exact answer to a request past the cap: 503, no body, the connection closed after it.
void expect_refused_and_closed(int fd, std::string& buffer) {
  auto r = read_response(fd, buffer);
  ASSERT_TRUE(r);
  static const std::regex head(
      "HTTP/1\\.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n"
      "date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n\r\n");
  EXPECT_TRUE(std::regex_match(r->head, head)) << r->head;
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(buffer, "");
  EXPECT_TRUE(closed_by_peer(fd));
}

class RequestBodiesCapTest : public ::testing::Test {
 protected:
  ~RequestBodiesCapTest() override {
    for (int fd : uploads_) ::close(fd);
  }

  // Opens a connection that sends the head of a POST /rpc announcing `announced` bytes, then
  // all of the body but its last 64 KiB, and stalls there. True when the body was taken in (the
  // server reads it as it comes); false when the server refused it and closed the connection.
  bool stall_upload() {
    int fd = connect_unix(server_.socket("ping"));
    EXPECT_GE(fd, 0);
    uploads_.push_back(fd);
    return send_all(fd,
                    rpc_head(announced) + padded_body(announced).substr(0, announced - withheld));
  }

  // Fills the cap with stalled uploads that the server holds.
  void fill_cap() {
    for (std::size_t i = 0; i < fitting; ++i) ASSERT_TRUE(stall_upload());
  }

  void close_uploads() {
    for (int fd : uploads_) ::close(fd);
    uploads_.clear();
  }

  std::size_t warn_lines() const {
    std::string out = server_.stdout_text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(" WARN ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  ServerProcess server_{{{"ZELK_TEST_REQUEST_BODIES_CAP", std::to_string(cap)},
                         {"LOG_FILTER", "warn"},
                         {"NO_COLOR", "1"}}};
  std::vector<int> uploads_;  // connections with an upload in progress, closed at the end
};

TEST_F(RequestBodiesCapTest, StalledUploadsPastTheCapAreRefusedAndTheServerKeepsServing) {
  // A few dozen clients each stall just before the end of a body under the 2 MiB limit: the
  // first four are held, every later one is refused as soon as its head arrives.
  constexpr std::size_t clients = 30;
  for (std::size_t i = 0; i < clients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    bool taken = stall_upload();
    EXPECT_EQ(taken, i < fitting);
    if (taken) continue;
    std::string buffer;
    expect_refused_and_closed(uploads_.back(), buffer);
  }
  ASSERT_TRUE(server_.running());

  // Everything that holds no body is served on new connections while the four uploads stall.
  for (const char* service : all_services) {
    SCOPED_TRACE(service);
    EXPECT_EQ(http_request(server_.socket(service), "GET", "/health").status, 200);
  }
  auto ping = http_post(server_.socket("ping"), "/rpc",
                        R"({"id":1,"method":"ping.ping","params":{"message":"still here"}})");
  EXPECT_EQ(ping.status, 200);
  EXPECT_THAT(ping.body,
              StartsWith(R"({"id":1,"jsonrpc":"2.0","result":{"message":"still here",)"));
  // The held uploads are still open and unanswered.
  for (std::size_t i = 0; i < fitting; ++i) {
    pollfd p{uploads_[i], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }

  // One warn line for the whole episode, naming the service and the cap.
  std::string out = server_.stdout_text();
  EXPECT_EQ(warn_lines(), 1u) << out;
  EXPECT_THAT(out, HasSubstr(" WARN zelk_broker_server::http: request bodies cap reached, "
                             "answering 503 service=zelk_broker_ping cap=8388608 held="));

  // Once the stalled clients go, their bytes go with them: a body as large as theirs is read.
  close_uploads();
  const std::string whole = padded_body(announced);
  HttpResponse r;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    r = http_post(server_.socket("ping"), "/rpc", whole);
    if (r.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":-32601,"message":"Method not found: x"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(server_.running());
}

TEST_F(RequestBodiesCapTest, EveryWayOfSendingABodyIsRefusedPastTheCap) {
  fill_cap();
  struct Case {
    const char* name;
    std::string request;
  };
  std::string chunks;
  for (int i = 0; i < 16; ++i) chunks += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  const Case cases[] = {
      // Refused on its head, before any of the body is read.
      {"announced length", rpc_head(mib) + std::string(100 * 1024, ' ')},
      // Refused before the interim answer: the client never sends its body.
      {"waiting for 100 Continue", rpc_head(mib, "expect: 100-continue\r\n")},
      // No length announced: refused once the body has grown past what is left.
      {"chunked",
       "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
       "transfer-encoding: chunked\r\n\r\n" +
           chunks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_unix(server_.socket("serper"));
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    std::string buffer;
    expect_refused_and_closed(fd, buffer);
    ::close(fd);
  }
  EXPECT_EQ(warn_lines(), 1u) << server_.stdout_text();
  EXPECT_THAT(server_.stdout_text(), HasSubstr("answering 503 service=zelk_broker_serper "));
}

TEST_F(RequestBodiesCapTest, RequestsUnderTheCapAreAnsweredAsBeforeWhileItIsFull) {
  fill_cap();
  // A body over the 2 MiB limit still gets the limit's own refusal, not the cap's.
  {
    int fd = connect_unix(server_.socket("ping"));
    ASSERT_GE(fd, 0);
    send_all(fd, rpc_head(3 * mib));
    std::string buffer;
    auto r = read_response(fd, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    ::close(fd);
  }
  // A small chunked body fits in what is left.
  {
    int fd = connect_unix(server_.socket("ping"));
    ASSERT_GE(fd, 0);
    send_all(fd,
             "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
             "transfer-encoding: chunked\r\n\r\n7\r\n{\"id\":7\r\nd\r\n,\"method\":\"c\"\r\n1\r\n}"
             "\r\n0\r\n\r\n");
    std::string buffer;
    auto r = read_response(fd, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(
        r->body,
        R"({"error":{"code":-32601,"message":"Method not found: c"},"id":7,"jsonrpc":"2.0"})");
    ::close(fd);
  }
  // A body answered without being read is skipped, and the connection serves the next request.
  {
    int fd = connect_unix(server_.socket("ping"));
    ASSERT_GE(fd, 0);
    std::string body(mib, 'x');
    send_all(fd,
             "POST /nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
    std::string buffer;
    auto missing = read_response(fd, buffer), health = read_response(fd, buffer);
    ASSERT_TRUE(missing && health);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(health->status, 200);
    ::close(fd);
  }
  EXPECT_EQ(warn_lines(), 0u) << server_.stdout_text();
}

TEST_F(RequestBodiesCapTest, BodiesAnsweredWithoutBeingReadAreNotHeld) {
  // Bodies of requests answered without them (here 404) are read only to find the next request:
  // thirty-two such uploads stalled near their 4 MiB end hold none of their bytes.
  constexpr std::size_t uploads = 32, length = 4 * mib - 1;
  const long before = proc_status(server_.pid()).vm_rss_kb;
  ASSERT_GT(before, 0);
  const std::string upload =
      "POST /nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(length) +
      "\r\n\r\n" + std::string(length - withheld, 'x');
  for (std::size_t i = 0; i < uploads; ++i) {
    int fd = connect_unix(server_.socket("exa"));
    ASSERT_GE(fd, 0);
    uploads_.push_back(fd);
    ASSERT_TRUE(send_all(fd, upload));
  }
  const long grown_mib = (proc_status(server_.pid()).vm_rss_kb - before) / 1024;
  EXPECT_LT(grown_mib, 32) << "the uploads sent " << uploads * length / mib << " MiB";
  EXPECT_EQ(http_request(server_.socket("exa"), "GET", "/health").status, 200);
}

}  // namespace
