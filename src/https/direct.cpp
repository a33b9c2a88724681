// The client's engine for exchanges that go straight to the provider (see direct.hpp).
#include "https/direct.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "https/policy.hpp"

namespace zelk::https {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::iequals;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable_t<Direct::Strand>());

// Idle connections kept for reuse, over all origins of a client.
constexpr std::size_t max_idle = 1024;
// How long an idle connection may wait for its next call.
constexpr std::chrono::seconds max_idle_age{118};
// How long a name's addresses are used before it is looked up again.
constexpr std::chrono::seconds resolved_for{60};
// The largest answer head read.
constexpr std::uint32_t head_limit = 300 * 1024;
// One read's worth of bytes.
constexpr std::size_t scratch_size = 64 * 1024;

// What a read or write on a connection came to.
enum class Io { Done, WantRead, WantWrite, End, Failed };

// OpenSSL reads and writes the socket through this: send with MSG_NOSIGNAL, so that a provider
// that closed its end never raises SIGPIPE in a process that has not ignored it.
int socket_of(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}
bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
int bio_write(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(socket_of(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && would_block()) BIO_set_retry_write(b);
  return static_cast<int>(n);
}
int bio_read(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(socket_of(b), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && would_block()) BIO_set_retry_read(b);
  // The end of the stream, told apart from a failure (see bio_ctrl).
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}
long bio_ctrl(BIO* b, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  // OpenSSL asks, after a read of nothing, whether the stream ended (a provider that closed
  // without TLS's closing message) or failed.
  if (command == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
  return 0;
}
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelk socket");
    if (m && (!BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) ||
              !BIO_meth_set_ctrl(m, bio_ctrl) || !BIO_meth_set_create(m, bio_create))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// The host of an origin as a socket address needs it: IPv6 without its brackets.
std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An answer framed both by chunks and by a Content-Length is read by its chunks, as HTTP/1.1
// says the chunks override the length (and as libcurl reads it). Beast refuses the pair, so the
// head's Content-Length lines are renamed out of its way: true when the head at the start of
// `data` (whole, up to its blank line) was such a head.
bool drop_length_beside_chunks(char* data, std::size_t size) {
  std::string_view text(data, size);
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  text = text.substr(0, end + 2);
  auto named = [](std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           iequals(line.substr(0, name.size()), name);
  };
  bool chunked = false;
  std::vector<std::size_t> lengths;  // offsets of the Content-Length lines
  for (std::size_t at = text.find("\r\n") + 2; at < text.size();) {
    const std::size_t next = text.find("\r\n", at);
    std::string_view line = text.substr(at, next - at);
    if (named(line, "content-length")) lengths.push_back(at);
    if (named(line, "transfer-encoding")) {
      // The last coding counts.
      std::string_view coding = line.substr(line.find_last_of(":,") + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      chunked = iequals(coding, "chunked");
    }
    at = next + 2;
  }
  if (!chunked || lengths.empty()) return false;
  for (std::size_t at : lengths) data[at] = 'X';  // "Xontent-Length", a field nobody reads
  return true;
}

tcp::socket::wait_type wait_for(Io io) {
  return io == Io::WantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
}

// The exchange's own reason to stop the parser.
boost::system::error_code stop() {
  return make_error_code(boost::system::errc::operation_canceled);
}

}  // namespace

struct Connection {
  explicit Connection(const Direct::Strand& strand) : socket(strand) {}
  ~Connection() {
    if (!ssl) return;
    // A connection that ended between answers says so (TLS's closing message, sent if the
    // socket takes it): OpenSSL would otherwise take it for a broken one and refuse to resume
    // its session.
    if (clean && socket.is_open()) {
      ERR_clear_error();
      SSL_shutdown(ssl);
      ERR_clear_error();
    }
    SSL_free(ssl);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() { return socket.native_handle(); }

  // Reads what has arrived into `into`: Done with its size in `n`, or what to wait for.
  Io read(char* into, std::size_t size, std::size_t& n) {
    if (!ssl) {
      for (;;) {
        ssize_t got = ::recv(fd(), into, size, 0);
        if (got > 0) {
          n = static_cast<std::size_t>(got);
          return Io::Done;
        }
        if (got == 0) return Io::End;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Failed;
      }
    }
    ERR_clear_error();
    int got = SSL_read(ssl, into, static_cast<int>(size));
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return Io::Done;
    }
    return tls_wait(got);
  }

  // Writes all of `data` from `done` on, counting in `done`: Done, or what to wait for.
  Io write(std::string_view data, std::size_t& done) {
    while (done < data.size()) {
      if (!ssl) {
        ssize_t put = ::send(fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put > 0) {
          done += static_cast<std::size_t>(put);
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::WantWrite : Io::Failed;
      }
      ERR_clear_error();
      int put = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (put <= 0) return tls_wait(put);
      done += static_cast<std::size_t>(put);
    }
    return Io::Done;
  }

  // What an SSL call's result `r` asks for.
  Io tls_wait(int r) {
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return Io::WantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::WantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return Io::End;
      default:
        ERR_clear_error();
        return Io::Failed;
    }
  }

  asio::basic_stream_socket<tcp, Direct::Strand> socket;
  SSL* ssl = nullptr;
  detail::UrlOrigin origin;  // the one it is connected to
  std::string pending;       // bytes read and not parsed yet
  bool reused = false;       // it served an answer before the current one
  bool clean = false;        // its last answer was read to its end
  Direct::Clock::time_point idle_since{};
};

// Reads one answer head and body, keeping what the exchange needs of them. The body goes to the
// exchange under the byte caps; a redirect's body is counted and dropped.
struct Direct::Parser final : http::basic_parser<false> {
  Parser(Exchange& x, const std::string& service) : x(x), service(service) {
    eager(true);
    header_limit(head_limit);
    body_limit(boost::none);  // counted against one answer's limit below
  }

  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::system::error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::system::error_code&) override {
    if (phase != Phase::Head) return;  // trailers
    if (name == http::field::location) {
      location_seen = true;
      location.assign(value.data(), value.size());
    } else if (name == http::field::retry_after) {
      // Kept for a 429: a paced service waits as long as the provider asks before sending again.
      retry_after.assign(value.data(), value.size());
    }
  }
  void on_header_impl(boost::system::error_code& ec) override {
    if (status < 200) return;  // interim answer; the final head follows
    phase = phase_after_head(status, location_seen, x.request);
    if (phase == Phase::HeadOnly) ec = stop();
    if (phase == Phase::Body) {
      // An ending from now on (a time limit) keeps the answer's status.
      x.in_body = true;
      x.status = status;
      x.retry_after = retry_after;
    }
  }
  // A body announced past one answer's limit is refused before any of it is read.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& ec) override {
    if (length && *length > caps::answer_body_limit) over_cap(nullptr, ec);
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  // Counts every body byte of the answer (a redirect's too) against one answer's limit, and
  // keeps the final answer's.
  std::size_t take(boost::beast::string_view body, boost::system::error_code& ec) {
    if (body.size() > caps::answer_body_limit - received) {
      over_cap(nullptr, ec);
      return 0;
    }
    received += body.size();
    if (phase == Phase::Body && !x.keep({body.data(), body.size()})) {
      over_cap(&x.share.cap(), ec);
      return 0;
    }
    return body.size();
  }
  void over_cap(caps::ByteCap* process_cap, boost::system::error_code& ec) {
    phase = Phase::OverCap;
    warn_over_cap(service, process_cap);
    ec = stop();
  }

  Exchange& x;
  const std::string& service;
  Phase phase = Phase::Head;
  unsigned status = 0;
  bool location_seen = false;
  std::string location;
  std::string retry_after;
  std::size_t received = 0;
};

// ---- the engine ----

Expected<std::unique_ptr<Direct>, std::string> Direct::create(asio::any_io_executor ex,
                                                              const Settings& settings) {
  if (!socket_method()) return Unexpected{std::string("https client: no OpenSSL socket method")};
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (!tls) return Unexpected{std::string("https client: no OpenSSL context")};
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  // An idle pooled connection gives its record buffers back, so what the pool holds stays small
  // however many connections a burst left behind. Reading ahead takes a whole record (or more)
  // per receive rather than its header and then its body.
  SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(tls, 1);
  // A provider that ends an answer by closing without TLS's closing message ends it all the
  // same; a body cut short is still found short by its framing.
  SSL_CTX_set_options(tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(tls, alpn, sizeof alpn);
  // Sessions are kept by the engine, per origin (on_new_session), not in OpenSSL's cache.
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(tls, &Direct::on_new_session);
  std::unique_ptr<Direct> direct(new Direct(std::move(ex), settings, tls));
  SSL_CTX_set_app_data(tls, direct.get());
  return direct;
}

// A session the server has given (after the handshake, or later in TLS 1.3), kept for the
// connection's origin in place of the one before. Runs on the strand, inside an SSL call.
int Direct::on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<Direct*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* c = static_cast<Connection*>(SSL_get_app_data(ssl));
  if (!self || !c) return 0;
  SSL_SESSION*& kept = self->sessions_[c->origin];
  if (kept) SSL_SESSION_free(kept);
  kept = session;
  return 1;  // the reference is kept
}

Direct::Direct(asio::any_io_executor ex, const Settings& settings, SSL_CTX* tls)
    : strand_(asio::make_strand(ex)),
      settings_(settings),
      allowed_(detail::parse_origin(settings.origin)),
      tls_(tls),
      resolver_(strand_),
      timer_(strand_),
      scratch_(scratch_size) {}

// The last owner is going away: no exchange runs any more (each keeps its owner alive), or the
// loops are being torn down with the exchanges' coroutines, whose exchanges may be gone already
// (so what is left in timed_ is not looked at).
Direct::~Direct() {
  idle_.clear();
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(tls_);
}

std::size_t Direct::OriginHash::operator()(const detail::UrlOrigin& o) const noexcept {
  const std::hash<std::string> hash;
  return hash(o.host) ^ (hash(o.port) << 1) ^ (hash(o.scheme) << 2);
}

void Direct::start(std::shared_ptr<Exchange> x, std::shared_ptr<const void> owner) {
  assert(strand_.running_in_this_thread());
  if (owner_.expired()) owner_ = owner;
  if (x->deadline) time(*x);
  asio::co_spawn(strand_, run(std::move(x), std::move(owner)), asio::detached);
}

void Direct::cancel(const std::shared_ptr<Exchange>& x) {
  assert(strand_.running_in_this_thread());
  if (x->handler) end_sending(*x);
}

// The exchange's hops, until one gives the final answer or the exchange has ended otherwise.
Direct::Task<void> Direct::run(std::shared_ptr<Exchange> x, std::shared_ptr<const void>) {
  for (;;) {
    Hop h = co_await hop(*x);
    if (h != Hop::Redirected || !x->handler) co_return;
    std::string target;
    if (!x->follow(x->location, x->status, &target)) {
      co_return end(*x, Unexpected{detail::redirect_error(x->request.url)});
    }
    x->target = std::move(target);
  }
}

// One request and its answer.
Direct::Task<Direct::Hop> Direct::hop(Exchange& x) {
  const std::string request = head(x);
  std::unique_ptr<Connection> c = take_idle(x.origin);
  for (;;) {
    if (!c) {
      c = co_await open(x);
      if (!x.handler) co_return Hop::Ended;
      if (!c) {
        end_sending(x);
        co_return Hop::Ended;
      }
    }
    x.connection = c.get();
    std::optional<Parser> parser;
    parser.emplace(x, settings_.service);
    bool received = false;
    const bool answered =
        co_await write(*c, request) && x.handler && co_await read(x, *c, parser, received);
    x.connection = nullptr;
    c->clean = answered;
    if (!x.handler) co_return Hop::Ended;
    if (!answered && parser->phase == Phase::Head && c->reused && !received) {
      // The provider closed this pooled connection while it was idle: once more, on a new one.
      c.reset();
      continue;
    }
    const unsigned status = parser->status;
    switch (parser->phase) {
      case Phase::Head:
        end_sending(x);
        co_return Hop::Ended;
      case Phase::Redirect:
        if (!answered) {
          end_sending(x);
          co_return Hop::Ended;
        }
        if (parser->keep_alive()) keep_idle(std::move(c));
        x.status = status;
        x.location = std::move(parser->location);
        co_return Hop::Redirected;
      case Phase::Body:
      case Phase::HeadOnly:
      case Phase::OverCap:
        if (parser->phase == Phase::Body && answered && parser->keep_alive()) {
          keep_idle(std::move(c));
        }
        end(x, x.answer(parser->phase, status, answered, std::move(parser->retry_after)));
        co_return Hop::Ended;
    }
  }
}

// Feeds the answer to `parser` until it is complete (true) or cannot be (false); interim
// answers are passed over. `received` tells whether any byte came at all.
Direct::Task<bool> Direct::read(Exchange& x, Connection& c, std::optional<Parser>& parser,
                                bool& received) {
  // The answer cannot have come yet: its request has only just gone. Waiting for the reactor
  // first saves a read that would find nothing. (Bytes OpenSSL holds already are read at once.)
  if (c.pending.empty() && !(c.ssl && SSL_has_pending(c.ssl))) {
    auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, use);
    if (ec || !x.handler) co_return false;
  }
  std::string_view fresh;  // the last read's bytes in scratch_, not parsed yet
  for (;;) {
    if (!fresh.empty() && !c.pending.empty()) {
      c.pending.append(fresh);
      fresh = {};
    }
    const bool kept = !c.pending.empty();
    std::string_view data = kept ? std::string_view(c.pending) : fresh;
    if (!data.empty()) {
      boost::system::error_code ec;
      const std::size_t used = parser->put(asio::buffer(data.data(), data.size()), ec);
      if ((ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length) &&
          !parser->is_header_done()) {
        // Both framings in one head: see drop_length_beside_chunks. The head is read again.
        char* bytes = kept ? c.pending.data() : scratch_.data() + (fresh.data() - scratch_.data());
        if (drop_length_beside_chunks(bytes, data.size())) {
          parser.emplace(x, settings_.service);
          continue;
        }
      }
      if (ec && ec != http::error::need_more) co_return false;
      if (kept) {
        c.pending.erase(0, used);
      } else {
        fresh.remove_prefix(used);
      }
      if (parser->is_done()) {
        // What follows the answer stays with the connection (which is then not reused).
        if (!fresh.empty()) c.pending.assign(fresh);
        if (parser->status >= 200) co_return true;
        // An interim answer: the final one follows on the same connection.
        parser.emplace(x, settings_.service);
        fresh = {};
        continue;
      }
      if (used > 0 && ec != http::error::need_more) continue;
      // The rest is an unfinished piece (a head, a chunk's size): kept, to be read behind.
      if (!fresh.empty()) c.pending.assign(fresh);
      fresh = {};
    }
    std::size_t n = 0;
    const Io io = c.read(scratch_.data(), scratch_.size(), n);
    switch (io) {
      case Io::Done:
        received = true;
        fresh = std::string_view(scratch_.data(), n);
        continue;
      case Io::WantRead:
      case Io::WantWrite: {
        auto [ec] = co_await c.socket.async_wait(wait_for(io), use);
        if (ec || !x.handler) co_return false;
        continue;
      }
      case Io::End: {
        if (!received) co_return false;
        boost::system::error_code ec;
        parser->put_eof(ec);
        co_return !ec && parser->is_done();
      }
      case Io::Failed:
        co_return false;
    }
  }
}

// A new connection to the exchange's origin, TLS set up for https; null when none could be
// made.
Direct::Task<std::unique_ptr<Connection>> Direct::open(Exchange& x) {
  const detail::UrlOrigin origin = x.origin;
  std::vector<tcp::endpoint> endpoints;
  if (!co_await resolve(bare_host(origin.host), origin.port, endpoints) || !x.handler) {
    co_return nullptr;
  }
  for (const tcp::endpoint& to : endpoints) {
    auto c = std::make_unique<Connection>(strand_);
    c->origin = origin;
    boost::system::error_code ec;
    c->socket.open(to.protocol(), ec);
    if (ec) continue;
    c->socket.set_option(tcp::no_delay(true), ec);
    // Non-blocking before the connect, so that Asio does not make it so itself: one system call
    // rather than two.
    c->socket.non_blocking(true, ec);
    if (ec) continue;
    x.connection = c.get();
    auto [connect_ec] = co_await c->socket.async_connect(to, use);
    x.connection = nullptr;
    if (!x.handler) co_return nullptr;
    if (connect_ec) continue;
    if (origin.scheme == "https") {
      x.connection = c.get();
      bool secured = co_await handshake(*c, origin);
      x.connection = nullptr;
      if (!secured || !x.handler) co_return nullptr;
    }
    co_return c;
  }
  co_return nullptr;
}

// The addresses of `host`: itself when it is one, else looked up (and kept a minute).
Direct::Task<bool> Direct::resolve(const std::string& host, const std::string& port,
                                   std::vector<tcp::endpoint>& out) {
  boost::system::error_code ec;
  unsigned short number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(address, number);
    co_return true;
  }
  auto now = Clock::now();
  if (auto it = resolved_.find(host); it != resolved_.end() && it->second.until > now) {
    for (tcp::endpoint e : it->second.endpoints) out.emplace_back(e.address(), number);
    co_return true;
  }
  auto [resolve_ec, results] = co_await resolver_.async_resolve(host, port, use);
  if (resolve_ec || results.empty()) co_return false;
  // Names whose time is up go when a new one comes, so a client led to many hosts by redirects
  // keeps only the recent ones.
  std::erase_if(resolved_, [now](const auto& entry) { return entry.second.until <= now; });
  Resolved& kept = resolved_[host];
  kept.endpoints.clear();
  for (const auto& r : results) kept.endpoints.push_back(r.endpoint());
  kept.until = Clock::now() + resolved_for;
  out = kept.endpoints;
  co_return true;
}

// The TLS handshake, the certificate checked against the trusted roots and the origin's host.
Direct::Task<bool> Direct::handshake(Connection& c, const detail::UrlOrigin& origin) {
  // Trust comes only from the shared store of trust_store() (built-in roots plus the extra CA):
  // the bundle is parsed once per process, on the first connection that needs it, and the
  // system's CA files are never read.
  X509_STORE* store = detail::trust_store(settings_.extra_ca_pem);
  if (!store) co_return false;
  if (SSL_CTX_get_cert_store(tls_) != store) SSL_CTX_set1_cert_store(tls_, store);
  c.ssl = SSL_new(tls_);
  if (!c.ssl) co_return false;
  BIO* bio = BIO_new(socket_method());
  if (!bio) co_return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(c.fd())));
  SSL_set_bio(c.ssl, bio, bio);
  SSL_set_app_data(c.ssl, &c);
  if (auto kept = sessions_.find(c.origin); kept != sessions_.end()) {
    // A session the server no longer takes only costs the full handshake it would have had.
    SSL_set_session(c.ssl, kept->second);
  }
  const std::string host = bare_host(origin.host);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  if (!ec) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) co_return false;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set_tlsext_host_name(c.ssl, host.c_str()) || !SSL_set1_host(c.ssl, host.c_str())) {
      co_return false;
    }
  }
  SSL_set_connect_state(c.ssl);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) co_return true;
    Io io = c.tls_wait(r);
    if (io != Io::WantRead && io != Io::WantWrite) co_return false;
    auto [wait_ec] = co_await c.socket.async_wait(wait_for(io), use);
    if (wait_ec) co_return false;
  }
}

// Writes all of `data`; false when the connection failed.
Direct::Task<bool> Direct::write(Connection& c, std::string_view data) {
  std::size_t done = 0;
  for (;;) {
    Io io = c.write(data, done);
    if (io == Io::Done) co_return true;
    if (io != Io::WantRead && io != Io::WantWrite) co_return false;
    auto [ec] = co_await c.socket.async_wait(wait_for(io), use);
    if (ec) co_return false;
  }
}

// The request as it goes out: head and body in one piece. Request headers go to the allowed
// origin only (elsewhere only Content-Type, which describes the body, goes along); Host, Accept
// and Content-Length are added unless the request names its own.
std::string Direct::head(const Exchange& x) const {
  const Request& r = x.request;
  const bool post = r.method == Request::Method::Post;
  const bool allowed = x.origin == allowed_for(x);
  // One buffer, as large as the request can be: the fixed text (method, version, Host, Accept,
  // Content-Length and the line ends) takes less than 80 bytes besides what is counted here.
  std::size_t size = 80 + x.target.size() + x.origin.host.size() + x.origin.port.size();
  for (const auto& [name, value] : r.headers) size += name.size() + value.size() + 4;
  if (post) size += r.body.size();
  std::string out;
  out.reserve(size);
  out += post ? "POST " : "GET ";
  out += x.target;
  out += " HTTP/1.1\r\n";
  bool host = false;
  bool accept = false;
  bool length = false;
  for (const auto& [name, value] : r.headers) {
    if (!allowed && !iequals(name, "content-type")) continue;
    host = host || iequals(name, "host");
    accept = accept || iequals(name, "accept");
    length = length || iequals(name, "content-length");
  }
  if (!host) {
    out += "Host: ";
    out += x.origin.host;
    const bool default_port = (x.origin.scheme == "https" && x.origin.port == "443") ||
                              (x.origin.scheme == "http" && x.origin.port == "80");
    if (!default_port) {
      out += ':';
      out += x.origin.port;
    }
    out += "\r\n";
  }
  if (!accept) out += "Accept: */*\r\n";
  for (const auto& [name, value] : r.headers) {
    if (!allowed && !iequals(name, "content-type")) continue;
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  }
  if (post && !length) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (post) out += r.body;
  return out;
}

// Request headers go to the configured origin, or without one to the first hop's.
const detail::UrlOrigin& Direct::allowed_for(const Exchange& x) const {
  return allowed_ ? *allowed_ : x.home;
}

// The most recently used idle connection to `origin` young enough to be used; null when none.
std::unique_ptr<Connection> Direct::take_idle(const detail::UrlOrigin& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto oldest = Clock::now() - max_idle_age;
  while (!list.empty()) {
    std::unique_ptr<Connection> c = std::move(list.back());
    list.pop_back();
    --idle_count_;
    if (c->idle_since >= oldest) return c;
  }
  return nullptr;
}

// A connection whose answer was read to its end waits for the next call to its origin. Past the
// pool's size it is closed; so are the origin's connections idle for too long.
void Direct::keep_idle(std::unique_ptr<Connection> c) {
  if (!c->pending.empty()) return;  // bytes nobody asked for: the connection is not clean
  auto& list = idle_[c->origin];
  const auto now = Clock::now();
  const auto oldest = now - max_idle_age;
  std::size_t stale = 0;
  while (stale < list.size() && list[stale]->idle_since < oldest) ++stale;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(stale));
  idle_count_ -= stale;
  if (idle_count_ >= max_idle) return;
  c->reused = true;
  c->idle_since = now;
  std::string().swap(c->pending);
  list.push_back(std::move(c));
  ++idle_count_;
}

// Ends the exchange with `result` (once). Its connection, if a hop is using one, is closed, which
// wakes the hop; the hop then finds the exchange over and lets the connection go.
void Direct::end(Exchange& x, FetchResult result) {
  if (!x.handler) return;
  untime(x);
  if (x.connection) {
    boost::system::error_code ignored;
    x.connection->socket.close(ignored);
  }
  x.deliver(std::move(result));
}

void Direct::end_sending(Exchange& x) {
  end(x, Unexpected{detail::sending_error(x.request.url)});
}

// ---- deadlines: exchanges in deadline order, one timer for the earliest ----

void Direct::time(Exchange& x) {
  assert(x.deadline && !x.timed);
  x.timed = timed_.emplace(*x.deadline, &x);
  arm_timer();
}

void Direct::untime(Exchange& x) {
  if (!x.timed) return;
  timed_.erase(*x.timed);
  x.timed.reset();
}

// The timer is armed for the earliest deadline and left alone while later ones come and go:
// when it fires it ends what is due and is armed again for what is left.
void Direct::arm_timer() {
  if (timer_armed_ || timed_.empty()) return;
  timer_armed_ = true;
  timer_.expires_at(timed_.begin()->first);
  timer_.async_wait([this, guard = owner_](boost::system::error_code) {
    auto alive = guard.lock();
    if (!alive) return;
    timer_armed_ = false;
    expire();
  });
}

void Direct::expire() {
  const auto now = Clock::now();
  while (!timed_.empty() && timed_.begin()->first <= now) {
    Exchange& x = *timed_.begin()->second;
    untime(x);
    if (x.in_body) {
      end(x, x.answer(Phase::Body, x.status, false, std::move(x.retry_after)));
    } else {
      end_sending(x);
    }
  }
  arm_timer();
}

}  // namespace zelk::https
