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
// with with_header is sent as given, whatever the body. An answer can be preceded by interim
// (1xx) heads, be given as raw bytes (verbatim), and close its connection afterwards, at once or
// after an idle pause, with or without a TLS close_notify. Each request is recorded with its head
// as it came off the wire. The mock runs on its own thread; every accessor is safe to call from
// the test. abandoned() counts answers the client walked away from (it closed the connection
// while a delayed or trickled answer was pending).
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

using namespace std::chrono_literals;

struct Answer {
  enum class Cut { None, BeforeHead, MidBody };
  // What becomes of the connection once the answer is written: kept for the next request, or
  // closed without a word (Fin), or closed after a TLS close_notify (Notify; over plain HTTP the
  // same as Fin).
  enum class Close { Keep, Fin, Notify };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Interim {
    unsigned status;
    Headers headers;
  };

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before the head
  Cut cut = Cut::None;                 // BeforeHead: close instead of answering;
                                       // MidBody: announce the full length, send half, close
  std::size_t trickle_bytes = 0;       // > 0: chunked body, this many bytes per chunk...
  std::chrono::milliseconds trickle_interval{0};  // ...with this pause between chunks
  bool endless = false;  // a chunked body that is `body` over and over until the client leaves
  std::vector<Interim> interim;    // 1xx heads sent, in order, before the answer's own
  std::optional<std::string> raw;  // sent byte for byte in place of the head and body built
                                   // from the fields above
  Close close = Close::Keep;
  std::chrono::milliseconds close_after{0};  // the idle pause before that close

  static Answer of(unsigned status, std::string body = {});
  static Answer json(unsigned status, std::string body);  // with Content-Type: application/json
  static Answer redirect(unsigned status, std::string location);
  // An answer written exactly as given: status line, header lines, blank line and body framing.
  static Answer verbatim(std::string bytes);

  // Modified copies, for chaining.
  Answer with_header(std::string name, std::string value) const;
  Answer delayed(std::chrono::milliseconds d) const;
  Answer cut_before_head() const;
  Answer cut_mid_body() const;
  Answer trickled(std::size_t bytes, std::chrono::milliseconds interval) const;
  Answer repeated_endlessly() const;
  Answer preceded_by(unsigned interim_status, Headers headers = {}) const;
  Answer closing(Close how, std::chrono::milliseconds after = 0ms) const;
};

struct Recorded {
  std::string method;
  std::string target;  // path and query, as received
  std::string head;    // request line and header lines byte for byte, up to the blank line's CRLF
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  std::size_t connection = 0;  // 1, 2, ... in order of accepted (TLS) connections
  bool resumed = false;        // its connection's TLS session was resumed from an earlier one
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
  // HTTPS with a certificate chain and key of the test's own (see issue_server_cert).
  MockProvider(std::string cert_chain_pem, std::string key_pem);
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
  std::size_t closed() const;       // of those, the ones it has closed since, for any reason
  std::size_t abandoned() const;
  std::size_t answering() const;       // requests whose answer is still being delayed or written
  std::size_t most_answering() const;  // the most requests answered at once so far

  // Block until the count is reached; false on timeout.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  bool wait_abandoned(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  bool wait_closed(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

  struct State;

 private:
  MockProvider(Mode mode, std::string cert_chain_pem, std::string key_pem);
  Mode mode_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  std::thread thread_;
};

}  // namespace zelk::test
