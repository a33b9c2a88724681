// An in-process stand-in for a provider's HTTPS API, for broker tests.
//
//   zelk::test::MockProvider mock;                       // HTTPS on 127.0.0.1, ephemeral port
//   mock.on("/search", Answer::json(200, R"({"results":[]})"));
//   mock.on("/slow", Answer::of(200, "late").delayed(3s));
//   mock.on("/old", Answer::redirect(301, mock.origin() + "/search"));
//   // point the client at mock.origin() ("https://127.0.0.1:PORT") and trust
//   // zelk::test::test_pki().ca_pem (or pass test_pki().ca_file as ZELK_EXTRA_CA_CERTS)
//   auto seen = mock.requests();  // method, target, headers, body, connection, arrival time
//   EXPECT_EQ(seen.at(0).header("x-api-key"), "k");
//   mock.most_answering();        // the most requests it held at once
//
// Unscripted paths answer 404 with an empty body. Answers can be delayed, cut before the head or
// mid-body, trickled in chunks, sent without end, or redirect elsewhere; a Content-Length given
// with with_header is sent as given, whatever the body. The mock runs on its own thread; every
// accessor is safe to call from the test. abandoned() counts answers the client walked away
// from (it closed the connection while a delayed or trickled answer was pending).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

using namespace std::chrono_literals;

struct Answer {
  enum class Cut { None, BeforeHead, MidBody };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before the head
  Cut cut = Cut::None;                 // BeforeHead: close instead of answering;
                                       // MidBody: announce the full length, send half, close
  std::size_t trickle_bytes = 0;       // > 0: chunked body, this many bytes per chunk...
  std::chrono::milliseconds trickle_interval{0};  // ...with this pause between chunks
  bool endless = false;  // a chunked body that is `body` over and over until the client leaves

  static Answer of(unsigned status, std::string body = {});
  static Answer json(unsigned status, std::string body);  // with Content-Type: application/json
  static Answer redirect(unsigned status, std::string location);

  // Modified copies, for chaining.
  Answer with_header(std::string name, std::string value) const;
  Answer delayed(std::chrono::milliseconds d) const;
  Answer cut_before_head() const;
  Answer cut_mid_body() const;
  Answer trickled(std::size_t bytes, std::chrono::milliseconds interval) const;
  Answer repeated_endlessly() const;
};

struct Recorded {
  std::string method;
  std::string target;                                        // path and query, as received
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  std::size_t connection = 0;                  // 1, 2, ... in order of accepted (TLS) connections
  std::chrono::steady_clock::time_point at{};  // when the mock had read the whole request

  // First value of a header (name compared case-insensitively); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string path() const { return target.substr(0, target.find('?')); }
};

class MockProvider {
 public:
  enum class Mode { Https, Http };
  using Script = std::function<Answer(const Recorded&)>;

  explicit MockProvider(Mode mode = Mode::Https);
  ~MockProvider();
  MockProvider(const MockProvider&) = delete;
  MockProvider& operator=(const MockProvider&) = delete;

  std::string origin() const;  // "https://127.0.0.1:PORT" (or http://)
  std::uint16_t port() const { return port_; }

  // The answer for every request whose path (query ignored) is `path`.
  void on(std::string path, Answer answer);
  void on(std::string path, Script script);

  std::vector<Recorded> requests() const;
  std::size_t connections() const;  // accepted so far
  std::size_t abandoned() const;
  std::size_t answering() const;       // requests whose answer is still being delayed or written
  std::size_t most_answering() const;  // the most requests answered at once so far

  // Block until the count is reached; false on timeout.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  bool wait_abandoned(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

  struct State;

 private:
  Mode mode_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace zelk::test
