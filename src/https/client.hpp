// The outgoing HTTPS client the brokers use to reach their providers, the provider-origin
// setting, and small helpers shared by the brokers (form encoding, status texts).
//
// One Client per broker service serves every request of that service, from every event loop,
// over one connection pool on a strand of one loop; each call is handed to that strand and its
// result handed back to the caller's executor. No thread per request and no blocking call.
//
// libcurl runs every exchange (transfer.hpp), its sockets and timer on Asio's reactor (loop.hpp):
// HTTP/2 to a provider that offers it in the TLS handshake, many calls multiplexed on one
// connection, HTTP/1.1 otherwise; at most 16 connections to one host. The client keeps its own
// rules on top (policy.hpp) and one TLS policy for providers and proxies alike (tls.hpp): TLS 1.2
// at least, the built-in roots plus the extra CA certificates and never the system's store, host
// names checked against subjectAltName only. The proxy variables are read once, when the client
// is built, by libcurl's conventions (proxy.hpp): https_proxy / HTTPS_PROXY for https URLs,
// http_proxy (lower case only) for http URLs, all_proxy / ALL_PROXY for both, and no_proxy /
// NO_PROXY to exempt hosts; a proxy that fails is named in one warn line per episode.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_caps.hpp"
#include "core/expected.hpp"

namespace zelk::https {

namespace detail {
class ConfiguredOrigin;
}

// The most bytes of response heads one hop of a call takes, its interim heads included (status
// lines, header lines and blank lines): one byte more is the sending failure. The client counts
// them itself, below libcurl's own bound of 300 kB, because libcurl's also counts a proxy's answer
// to CONNECT and checks the blank line that ends a head only after handing it on: at that bound a
// head taken directly was refused through a proxy, or ended as an answer without its body.
inline constexpr std::size_t answer_head_limit = 256 * 1024;

// The PEM bundle of public roots compiled into the binary (generated at build time).
std::string_view builtin_roots();

struct Settings {
  // Limit for the whole exchange (redirects and body included); zero means none.
  std::chrono::milliseconds total_timeout{0};
  // The configured provider origin (see provider_origin). Request headers are sent only to this
  // origin's scheme, host and port; when empty, to the first request's.
  std::string origin{};
  // PEM certificates trusted in addition to the built-in roots.
  std::string extra_ca_pem{};
  // The service the client works for, named in its log lines.
  std::string service{};
};

struct Request {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url{};  // absolute, query included
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent with Post
  // False: a non-2xx answer completes at its head and the rest of it is dropped unread, for a
  // caller that settles such an answer by its status alone.
  bool error_body = true;
};

// The whole answer to a request. The brokers need one response header, and only of a 429.
struct Answer {
  unsigned status = 0;
  // The body, or "error decoding response body" when it could not be read to its end. Empty
  // for a non-2xx answer of a request made with error_body == false.
  Expected<std::string, std::string> body;
  // The body passed a byte cap (caps::answer_body_limit for one answer, or the process's cap
  // on the provider bodies held at once) and the exchange was ended there, at once: `body`
  // holds the decoding failure, and the answer is unusable whatever its status says.
  bool over_cap = false;
  // The body's bytes as counted against the process's cap, given back when the answer goes.
  caps::Held share{caps::provider_bodies()};
  // A 429's Retry-After value as sent (empty when absent); empty for every other status.
  std::string retry_after{};
};
using Fetched = Expected<Answer, std::string>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client on `ex` (its transfers run on a strand of it). The error text is meant for
  // a fatal start-up diagnostic.
  static Expected<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor ex,
                                                               Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, follows redirects and reads the whole answer; completes once, with
  // signature void(Fetched), on the handler's associated executor. Failures:
  //   "builder error"                           the request cannot be built (or libcurl refuses
  //                                             one of its options); nothing is sent
  //   "error sending request for url (URL)"     no response head (connect, TLS, send, cut, time),
  //                                             or heads past answer_head_limit, or a header
  //                                             line of 100 kB (libcurl's bound)
  //   "error following redirect for url (URL)"  too many redirects, or https -> http
  // URL is written without its query. A body that cannot be read to its end gives the answer
  // with "error decoding response body" as its body, and so does one that passes a byte cap
  // (over_cap): one answer's body (any status, redirects included) past 64 MiB, announced or
  // read, or the next bytes of a body that would take the provider bodies held at once, over
  // all clients, past the process's cap. Such an exchange ends at once, its connection closed,
  // with one warn line per episode. May be called from any thread; a cancellation through the
  // handler's slot (any type) drops the transfer at once and completes with the sending
  // failure.
  template <class Token>
  auto fetch(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Fetched)>(
        [](auto handler, std::shared_ptr<Client> self, Request request) {
          auto ex = boost::asio::get_associated_executor(handler, self->executor());
          self->start(std::move(request), std::move(ex), Handler(std::move(handler)));
        },
        token, shared_from_this(), std::move(request));
  }

  struct Impl;
  using Handler = boost::asio::any_completion_handler<void(Fetched)>;

 private:
  Client(boost::asio::any_io_executor ex, const Settings& settings);
  boost::asio::any_io_executor executor() const { return executor_; }
  void start(Request request, boost::asio::any_io_executor ex, Handler handler);

  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds total_timeout_;
  bool has_origin_;  // request headers go to the configured origin, else to the first hop's
  std::unique_ptr<const detail::ConfiguredOrigin> origin_;  // reads the URLs of most calls
  std::atomic<std::uint64_t> next_id_{1};
  std::unique_ptr<Impl> impl_;  // the pool and the transfers in flight, on its strand
};

// Reads the PEM file named by ZELK_EXTRA_CA_CERTS (the value given). Unset or empty yields "";
// an unreadable file or one without a certificate yields an error naming the variable.
Expected<std::string, std::string> load_extra_ca(const char* env_value);

// The provider origin from environment variable `variable` holding `value`: unset or empty
// yields default_origin; otherwise an absolute https://host[:port][/prefix] URL (http:// only
// for a loopback host), returned without a trailing slash so that origin + "/search" is the
// operation's URL. Anything else yields an error naming the variable.
Expected<std::string, std::string> provider_origin(std::string_view variable, const char* value,
                                                   std::string_view default_origin);

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ as is, space as '+', every
// other byte as %XX; pairs joined by '&'.
using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;
std::string form_urlencode(const FormPairs& pairs);
inline std::string form_urlencode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  return form_urlencode(FormPairs(pairs));
}

// The URL with its query (and fragment) removed, for error texts and logs.
std::string url_without_query(std::string_view url);

}  // namespace zelk::https
