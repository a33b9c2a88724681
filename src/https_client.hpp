// The outgoing HTTPS client the brokers use to reach their providers, the provider-origin
// setting, and small helpers shared by the brokers (form encoding, status texts).
//
// A Client drives libcurl's multi-socket interface from the server's own Asio event loop,
// serialised on its own strand: libcurl's sockets sit in one epoll set per Client, which the
// reactor watches. No thread per request and no blocking call. Connections are kept alive and
// reused per Client; transfers are spread over multi handles of at most 128 each (a new one only
// when the others are full), since libcurl's per-transfer bookkeeping grows with the number of
// connections a multi handle holds.
//
// Proxies follow libcurl's conventions: https_proxy / HTTPS_PROXY for https URLs, http_proxy
// (lower case only) for http URLs, all_proxy / ALL_PROXY for both, and no_proxy / NO_PROXY to
// exempt hosts.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.hpp"

namespace zelk::https {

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
};

struct Request {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url{};  // absolute, query included
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent with Post
};

class Client;
struct Transfer;

// The head of an answer. The body keeps arriving (and is buffered) until read_body() collects
// it; destroying the Response drops the transfer at once, whatever is still in flight. An answer
// that had already ended when its head was handed out comes with its body, and the Response then
// holds no transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  unsigned status() const { return status_; }
  // The whole body, or "error decoding response body" when it cannot be read to its end.
  // Call at most once.
  boost::asio::awaitable<Expected<std::string, std::string>> read_body();
  // True when the whole answer came with its head: take_body() then gives what read_body()
  // would, with no waiting (and no coroutine frame). Either one is called at most once.
  bool body_ready() const { return body_ready_; }
  Expected<std::string, std::string> take_body();

 private:
  friend class Client;
  Response(std::shared_ptr<Client> client, std::shared_ptr<Transfer> transfer, unsigned status);
  Response(unsigned status, bool body_ok, std::string body);
  void drop();

  std::shared_ptr<Client> client_;
  std::shared_ptr<Transfer> transfer_;
  unsigned status_ = 0;
  bool body_ready_ = false;  // body_ (or its failure) is here already
  bool body_ok_ = false;
  std::string body_;
};

// The whole answer to a request, for callers that read every body whole.
struct WholeAnswer {
  unsigned status = 0;
  // The body, or "error decoding response body" when it could not be read to its end.
  Expected<std::string, std::string> body;
};
using FetchResult = Expected<WholeAnswer, std::string>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the client (trust store parsed once here). The error text is meant for a fatal
  // start-up diagnostic.
  static Expected<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor ex,
                                                               Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Completes once the final response head has arrived (redirects followed). Failures:
  //   "builder error"                           the request cannot be built; nothing is sent
  //   "error sending request for url (URL)"     no response head (connect, TLS, send, cut, time)
  //   "error following redirect for url (URL)"  too many redirects, or https -> http
  // URL is written without its query. Cancelling the awaiting coroutine drops the transfer.
  boost::asio::awaitable<Expected<Response, std::string>> send(Request request);

  // send() and read_body() as one operation: completes (signature void(FetchResult)) once the
  // answer has ended, with send()'s failures. Cancelling it through the handler's cancellation
  // slot drops the transfer. Being a plain asynchronous operation, it costs its caller no
  // coroutine frame of its own.
  template <class Token>
  auto fetch(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(FetchResult)>(
        [](auto handler, std::shared_ptr<Client> self, Request request) {
          auto ex = boost::asio::get_associated_executor(handler, self->executor());
          self->start_fetch(std::move(request), std::move(ex), FetchHandler(std::move(handler)));
        },
        token, shared_from_this(), std::move(request));
  }

  struct Impl;

 private:
  friend class Response;
  using FetchHandler = boost::asio::any_completion_handler<void(FetchResult)>;
  explicit Client(std::unique_ptr<Impl> impl);
  boost::asio::any_io_executor executor() const;
  void start_fetch(Request request, boost::asio::any_io_executor ex, FetchHandler handler);
  std::unique_ptr<Impl> impl_;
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

// "404 Not Found"; codes without a registered reason give "599 <unknown status code>".
std::string status_text(unsigned code);

// The URL with its query (and fragment) removed, for error texts and logs.
std::string url_without_query(std::string_view url);

}  // namespace zelk::https
