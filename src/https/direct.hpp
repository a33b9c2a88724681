// The client's engine for exchanges that go straight to the provider: HTTP/1.1 over TCP, and
// over OpenSSL for https, run as coroutines on the client's strand, with Beast's parser reading
// answers and one pool of idle connections for every call of the client.
//
// Per call it makes the system calls the exchange needs and no more: the request goes out in one
// write (head and body together), the answer is read after the reactor reports it, and a pooled
// connection is used without first being probed. A pooled connection the provider closed while
// it was idle shows as a write error or an end of stream before any byte of the answer; the
// request is then sent once more, on a new connection.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "https/call.hpp"
#include "https/client.hpp"
#include "https/detail.hpp"

namespace zelk::https {

struct Connection;

// One call as this engine runs it.
struct Exchange : Call {
  std::string target;  // of the current hop: path and query
  // The connection the current hop uses, while it has one; closing its socket wakes the hop.
  Connection* connection = nullptr;
  // The final answer's head has been read; an ending now keeps its status.
  bool in_body = false;
  unsigned status = 0;      // of the final answer, or of the redirect being followed
  std::string retry_after;  // the final answer's, for a 429
  std::string location;     // of the redirect being followed
  using Timed = std::multimap<std::chrono::steady_clock::time_point, Exchange*>;
  std::optional<Timed::iterator> timed;  // its place among the deadlines, while it has one
};

class Direct {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Clock = std::chrono::steady_clock;
  // The engine's coroutines and I/O objects name the strand's own type: an operation on them
  // then never wraps the strand in a type-erased executor, which would take memory from the heap
  // each time.
  template <class T>
  using Task = boost::asio::awaitable<T, Strand>;

  // Null with the start-up diagnostic when OpenSSL cannot give the engine its context.
  static Expected<std::unique_ptr<Direct>, std::string> create(boost::asio::any_io_executor ex,
                                                               const Settings& settings);
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  const Strand& strand() const { return strand_; }

  // On the strand. `owner` keeps the engine alive until the exchange is over.
  void start(std::shared_ptr<Exchange> x, std::shared_ptr<const void> owner);
  // On the strand: the caller hung up; the exchange ends at once with the sending failure.
  void cancel(const std::shared_ptr<Exchange>& x);

 private:
  Direct(boost::asio::any_io_executor ex, const Settings& settings, SSL_CTX* tls);
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

  enum class Hop { Answered, Redirected, Ended };
  // Keys the pool and the TLS sessions by an origin's scheme, host and port.
  struct OriginHash {
    std::size_t operator()(const detail::UrlOrigin& o) const noexcept;
  };
  struct Parser;
  struct Resolved {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    Clock::time_point until;
  };

  Task<void> run(std::shared_ptr<Exchange> x, std::shared_ptr<const void> owner);
  Task<Hop> hop(Exchange& x);
  Task<bool> read(Exchange& x, Connection& c, std::optional<Parser>& parser, bool& received);
  Task<std::unique_ptr<Connection>> open(Exchange& x);
  Task<bool> resolve(const std::string& host, const std::string& port,
                     std::vector<boost::asio::ip::tcp::endpoint>& out);
  Task<bool> handshake(Connection& c, const detail::UrlOrigin& origin);
  Task<bool> write(Connection& c, std::string_view data);

  std::string head(const Exchange& x) const;
  std::unique_ptr<Connection> take_idle(const detail::UrlOrigin& origin);
  void keep_idle(std::unique_ptr<Connection> c);
  void end(Exchange& x, FetchResult result);
  void end_sending(Exchange& x);
  void time(Exchange& x);
  void untime(Exchange& x);
  void arm_timer();
  void expire();
  const detail::UrlOrigin& allowed_for(const Exchange& x) const;

  Strand strand_;
  Settings settings_;
  std::optional<detail::UrlOrigin> allowed_;
  SSL_CTX* tls_;
  // The latest TLS session of each https origin, offered again by its next new connection so
  // that it resumes rather than repeats the whole handshake.
  std::unordered_map<detail::UrlOrigin, SSL_SESSION*, OriginHash> sessions_;
  std::weak_ptr<const void> owner_;  // set by the first start; guards the timer's handler
  boost::asio::ip::basic_resolver<boost::asio::ip::tcp, Strand> resolver_;
  std::unordered_map<std::string, Resolved> resolved_;
  // Idle connections by origin, the most recently used last.
  std::unordered_map<detail::UrlOrigin, std::vector<std::unique_ptr<Connection>>, OriginHash> idle_;
  std::size_t idle_count_ = 0;
  // Exchanges with a deadline, earliest first, and one timer for the earliest.
  Exchange::Timed timed_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand> timer_;
  bool timer_armed_ = false;
  // What the last read brought, parsed before anything else runs on the strand: no connection
  // holds a read buffer of its own, only bytes of an answer it has not parsed yet.
  std::vector<char> scratch_;
};

}  // namespace zelk::https
