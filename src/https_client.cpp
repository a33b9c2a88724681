#include "https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace zelk::https {

namespace asio = boost::asio;

namespace {

constexpr int max_redirects = 10;
constexpr std::string_view decode_error = "error decoding response body";

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + url_without_query(url) + ")";
}
std::string redirect_error(std::string_view url) {
  return "error following redirect for url (" + url_without_query(url) + ")";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void init_curl_once() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Scheme, host and port of an absolute URL, as libcurl's URL parser sees them.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> parse_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlOrigin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `reference` (a Location value) resolved against `base`; empty when it does not resolve.
std::string resolve(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Certificates of a PEM text added to `store`; returns how many.
int add_pem_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && (!store || X509_STORE_add_cert(store, info->x509) == 1)) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

// The built-in roots plus `extra`, parsed on the first TLS connection that needs them and then
// shared by every client trusting the same set: parsing the bundle costs milliseconds, so it is
// neither done at start-up nor once per client or handshake. The stores live for the process.
X509_STORE* trust_store(const std::string& extra) {
  static std::mutex mutex;
  // Never destroyed: the stores stay reachable until the process ends.
  static auto& stores = *new std::map<std::string, X509_STORE*, std::less<>>;
  std::lock_guard lock(mutex);
  X509_STORE*& store = stores[extra];
  if (!store) {
    store = X509_STORE_new();
    if (store) {
      add_pem_certificates(store, builtin_roots());
      if (!extra.empty()) add_pem_certificates(store, extra);
    }
  }
  return store;
}

// A waiting coroutine's completion handler, type-erased. complete() always posts, so it is safe
// to call from inside libcurl callbacks.
template <class Arg>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Arg arg) = 0;
};

template <class Arg, class Handler>
class HandlerCompletion final : public Completion<Arg> {
 public:
  explicit HandlerCompletion(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}
  void complete(Arg arg) override {
    auto ex = work_;
    asio::post(std::move(ex), [h = std::move(handler_), a = std::move(arg)]() mutable {
      std::move(h)(std::move(a));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

template <class Arg, class Handler>
std::unique_ptr<Completion<Arg>> make_completion(Handler h) {
  return std::make_unique<HandlerCompletion<Arg, Handler>>(std::move(h));
}

struct HeadResult {
  std::string error;  // empty on success
  unsigned status = 0;
};

struct BodyResult {
  bool ok = false;
  std::string body;
};

}  // namespace

// One request and its answer, from build to the end of the body. Touched only on the client's
// strand once it has been started.
struct Transfer {
  enum class Phase { Head, Redirect, Body, Finished, Dropped };

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request::Method method = Request::Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int redirects = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  Phase phase = Phase::Head;
  bool location_seen = false;
  std::string location;  // the Location header of the current answer
  unsigned redirect_status = 0;
  std::string redirect_to;
  std::string buffer;  // body bytes not yet handed out
  bool body_ok = false;

  std::unique_ptr<Completion<HeadResult>> head_waiter;
  std::unique_ptr<Completion<BodyResult>> body_waiter;
};

namespace {

// A socket libcurl asked us to watch. Handlers hold it by shared_ptr; a serial per direction
// tells a late handler that its wait was withdrawn.
struct SocketWatch {
  explicit SocketWatch(const asio::any_io_executor& ex) : sd(ex) {}
  asio::posix::stream_descriptor sd;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool gone = false;
  std::uint64_t read_serial = 0;
  std::uint64_t write_serial = 0;
};

}  // namespace

struct Client::Impl {
  Impl(asio::any_io_executor ex, Settings s)
      : executor(ex), strand(asio::make_strand(ex)), timer(strand), settings(std::move(s)) {}

  ~Impl() {
    for (auto& [raw, t] : transfers) {
      curl_multi_remove_handle(multi, t->easy);
      t->phase = Transfer::Phase::Dropped;
    }
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);  // closes cached connections through on_close
    for (auto& [fd, w] : sockets) forget(w);
    sockets.clear();
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::uint64_t timer_serial = 0;
  Settings settings;
  std::optional<UrlOrigin> allowed;  // where request headers may go (settings.origin)
  CURLM* multi = nullptr;
  std::weak_ptr<Client> self;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers;

  // ---- libcurl callbacks (all run on the strand, inside libcurl calls) ----

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* impl = static_cast<Impl*>(userp);
    auto it = impl->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != impl->sockets.end()) {
        forget(it->second);
        impl->sockets.erase(it);
      }
      return 0;
    }
    std::shared_ptr<SocketWatch> w;
    if (it == impl->sockets.end()) {
      w = std::make_shared<SocketWatch>(impl->executor);
      boost::system::error_code ec;
      w->sd.assign(s, ec);
      if (ec) return -1;
      impl->sockets.emplace(s, w);
    } else {
      w = it->second;
    }
    w->wanted = what;
    impl->arm(s, w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    std::uint64_t serial = ++impl->timer_serial;
    if (timeout_ms < 0) {
      impl->timer.cancel();
      return 0;
    }
    impl->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl->timer.async_wait(
        asio::bind_executor(impl->strand, [weak = impl->self, serial](boost::system::error_code) {
          auto client = weak.lock();
          if (!client || client->impl_->timer_serial != serial) return;
          client->impl_->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  // A fresh socket for libcurl. A watch still filed under the same number is stale.
  static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* impl = static_cast<Impl*>(clientp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    impl->drop_watch(fd);
    return fd;
  }

  // libcurl is done with a socket: stop watching it, then close it.
  static int on_close(void* clientp, curl_socket_t s) {
    static_cast<Impl*>(clientp)->drop_watch(s);
    return ::close(s);
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    X509_STORE* store = trust_store(impl->settings.extra_ca_pem);
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (t->phase != Transfer::Phase::Head) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      t->location_seen = false;
    } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
      std::string_view v = line.substr(9);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      t->location_seen = true;
      t->location.assign(v);
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return size * n;  // interim answer; the final head follows
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (redirect && t->location_seen) {
        t->phase = Transfer::Phase::Redirect;
        t->redirect_status = static_cast<unsigned>(code);
        t->redirect_to = resolve(t->url, t->location);
      } else {
        t->phase = Transfer::Phase::Body;
        if (t->head_waiter) {
          std::exchange(t->head_waiter, nullptr)->complete({{}, static_cast<unsigned>(code)});
        }
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->phase == Transfer::Phase::Body) t->buffer.append(data, size * n);
    return size * n;
  }

  // ---- socket watching ----

  static void forget(const std::shared_ptr<SocketWatch>& w) {
    w->gone = true;
    ++w->read_serial;
    ++w->write_serial;
    w->reading = w->writing = false;
    w->wanted = 0;
    boost::system::error_code ec;
    w->sd.cancel(ec);
    (void)w->sd.release();  // the descriptor stays libcurl's to close
  }

  void drop_watch(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    forget(it->second);
    sockets.erase(it);
  }

  // One-shot waits for what libcurl wants, re-armed after each event. Readiness that is already
  // there is reported at once (the reactor only reports edges).
  void arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& w) {
    if (w->gone) return;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) start_wait(s, w, true);
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) start_wait(s, w, false);
  }

  void start_wait(curl_socket_t s, const std::shared_ptr<SocketWatch>& w, bool read) {
    (read ? w->reading : w->writing) = true;
    std::uint64_t serial = ++(read ? w->read_serial : w->write_serial);
    auto handler = [weak = self, w, s, serial, read](boost::system::error_code ec) {
      auto client = weak.lock();
      if (!client || w->gone || serial != (read ? w->read_serial : w->write_serial)) return;
      (read ? w->reading : w->writing) = false;
      int ev = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      if (ec) ev |= CURL_CSELECT_ERR;
      client->impl_->socket_action(s, ev);
      client->impl_->arm(s, w);
    };
    pollfd p{s, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(strand, [h = std::move(handler)]() mutable { h({}); });
      return;
    }
    w->sd.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        asio::bind_executor(strand, std::move(handler)));
  }

  void socket_action(curl_socket_t s, int ev) {
    int running = 0;
    curl_multi_socket_action(multi, s, ev, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      CURLcode result = msg->data.result;  // msg is invalid after remove_handle
      auto it = transfers.find(raw);
      if (it == transfers.end()) continue;
      auto t = it->second;
      transfers.erase(it);
      curl_multi_remove_handle(multi, t->easy);
      finished(t, result);
    }
  }

  // ---- transfers ----

  Expected<std::shared_ptr<Transfer>, std::string> build(Request r) {
    auto t = std::make_shared<Transfer>();
    auto origin = parse_origin(r.url);
    if (!origin || (origin->scheme != "https" && origin->scheme != "http") ||
        origin->host.empty()) {
      return Unexpected{std::string("builder error")};
    }
    for (const auto& [name, value] : r.headers) {
      if (!valid_header_name(name) || !valid_header_value(value)) {
        return Unexpected{std::string("builder error")};
      }
    }
    t->method = r.method;
    t->url = std::move(r.url);
    t->headers = std::move(r.headers);
    if (r.method == Request::Method::Post) t->body = std::move(r.body);
    if (settings.total_timeout.count() > 0) {
      t->deadline = std::chrono::steady_clock::now() + settings.total_timeout;
    }
    t->easy = curl_easy_init();
    if (!t->easy) return Unexpected{std::string("builder error")};
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    // Trust comes only from the shared store of trust_store() (built-in roots plus the extra
    // CA), handed to each new SSL_CTX by on_ssl_ctx: the bundle is parsed once per process rather
    // than per connection, and the system's CA files are never read.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see finished()
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    return t;
  }

  // Points the easy handle at t->url with t's method, body and headers. Request headers go only
  // to the allowed origin; elsewhere only Content-Type (it describes the body) survives.
  bool configure(Transfer& t, const UrlOrigin& allowed_origin) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    if (t.method == Request::Method::Post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    auto here = parse_origin(t.url);
    bool trusted = here && *here == allowed_origin;
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    bool content_type = false;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (next) t.header_list = next;
      return next != nullptr;
    };
    for (const auto& [name, value] : t.headers) {
      bool is_ct = iequals(name, "content-type");
      if (!trusted && !is_ct) continue;
      content_type = content_type || is_ct;
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!add(value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    if (!add("Expect:")) return false;
    if (t.method == Request::Method::Post && !content_type && !add("Content-Type:")) return false;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    long timeout_ms = 0;
    if (t.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *t.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<long>(left.count());
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    return true;
  }

  UrlOrigin allowed_for(const Transfer& t) const {
    if (allowed) return *allowed;
    return parse_origin(t.url).value_or(UrlOrigin{});
  }

  // Starts (or restarts, after a redirect) the transfer; failures go to the head waiter.
  void start(const std::shared_ptr<Transfer>& t, const UrlOrigin& allowed_origin) {
    t->phase = Transfer::Phase::Head;
    t->location_seen = false;
    if (!configure(*t, allowed_origin) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      fail_head(t, sending_error(t->url));
      return;
    }
    transfers.emplace(t.get(), t);
  }

  // Called only while the easy handle is out of the multi handle.
  void fail_head(const std::shared_ptr<Transfer>& t, std::string error) {
    t->phase = Transfer::Phase::Finished;
    t->body_ok = false;
    if (t->easy) curl_easy_cleanup(std::exchange(t->easy, nullptr));
    if (t->head_waiter) std::exchange(t->head_waiter, nullptr)->complete({std::move(error), 0});
  }

  void finished(const std::shared_ptr<Transfer>& t, CURLcode result) {
    switch (t->phase) {
      case Transfer::Phase::Redirect:
        if (result != CURLE_OK) return fail_head(t, sending_error(t->url));
        return follow(t);
      case Transfer::Phase::Body:
        t->phase = Transfer::Phase::Finished;
        t->body_ok = result == CURLE_OK;
        curl_easy_cleanup(std::exchange(t->easy, nullptr));
        if (t->body_waiter) {
          std::exchange(t->body_waiter, nullptr)
              ->complete({t->body_ok, std::exchange(t->buffer, {})});
        }
        return;
      case Transfer::Phase::Head:
        return fail_head(t, sending_error(t->url));
      case Transfer::Phase::Finished:
      case Transfer::Phase::Dropped:
        return;
    }
  }

  void follow(const std::shared_ptr<Transfer>& t) {
    auto next = parse_origin(t->redirect_to);
    auto here = parse_origin(t->url);
    if (++t->redirects > max_redirects || !next || !here ||
        (next->scheme != "https" && next->scheme != "http") ||
        (here->scheme == "https" && next->scheme != "https")) {
      return fail_head(t, redirect_error(t->url));
    }
    unsigned code = t->redirect_status;
    if ((code == 303 && t->method != Request::Method::Get) ||
        ((code == 301 || code == 302) && t->method == Request::Method::Post)) {
      t->method = Request::Method::Get;
      t->body.clear();
      std::erase_if(t->headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
               iequals(h.first, "transfer-encoding");
      });
    }
    UrlOrigin allowed_origin = allowed_for(*t);
    t->url = std::move(t->redirect_to);
    t->redirect_to.clear();
    start(t, allowed_origin);
  }

  // Removes a transfer wherever it stands; a pending waiter learns it failed.
  void drop(const std::shared_ptr<Transfer>& t) {
    if (t->phase == Transfer::Phase::Dropped) return;
    if (transfers.erase(t.get()) > 0) curl_multi_remove_handle(multi, t->easy);
    t->phase = Transfer::Phase::Dropped;
    if (t->easy) curl_easy_cleanup(std::exchange(t->easy, nullptr));
    t->buffer.clear();
    if (t->head_waiter) {
      std::exchange(t->head_waiter, nullptr)->complete({sending_error(t->url), 0});
    }
    if (t->body_waiter) std::exchange(t->body_waiter, nullptr)->complete({false, {}});
  }

  // ---- awaiting ----

  template <class Token>
  static auto async_head(std::shared_ptr<Client> client, std::shared_ptr<Transfer> t,
                         Token&& token) {
    return asio::async_initiate<Token, void(HeadResult)>(
        [](auto handler, std::shared_ptr<Client> client, std::shared_ptr<Transfer> t) {
          Impl* impl = client->impl_.get();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Client>(client),
                         wt = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
              auto c = weak.lock();
              auto tr = wt.lock();
              if (!c || !tr) return;
              asio::post(c->impl_->strand, [c, tr] {
                if (tr->head_waiter) c->impl_->drop(tr);
              });
            });
          }
          asio::dispatch(
              impl->strand,
              [client, t, w = make_completion<HeadResult>(std::move(handler))]() mutable {
                Impl* impl = client->impl_.get();
                t->head_waiter = std::move(w);
                impl->start(t, impl->allowed_for(*t));
              });
        },
        token, std::move(client), std::move(t));
  }

  template <class Token>
  static auto async_body(std::shared_ptr<Client> client, std::shared_ptr<Transfer> t,
                         Token&& token) {
    return asio::async_initiate<Token, void(BodyResult)>(
        [](auto handler, std::shared_ptr<Client> client, std::shared_ptr<Transfer> t) {
          Impl* impl = client->impl_.get();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Client>(client),
                         wt = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
              auto c = weak.lock();
              auto tr = wt.lock();
              if (!c || !tr) return;
              asio::post(c->impl_->strand, [c, tr] {
                if (tr->body_waiter) c->impl_->drop(tr);
              });
            });
          }
          asio::dispatch(
              impl->strand, [t, w = make_completion<BodyResult>(std::move(handler))]() mutable {
                if (t->phase == Transfer::Phase::Finished || t->phase == Transfer::Phase::Dropped) {
                  w->complete({t->body_ok, std::exchange(t->buffer, {})});
                } else {
                  t->body_waiter = std::move(w);
                }
              });
        },
        token, std::move(client), std::move(t));
  }
};

// ---- Response ----

Response::Response(std::shared_ptr<Client> client, std::shared_ptr<Transfer> transfer,
                   unsigned status)
    : client_(std::move(client)), transfer_(std::move(transfer)), status_(status) {}

Response::Response(Response&& other) noexcept
    : client_(std::move(other.client_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    drop();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
  }
  return *this;
}

Response::~Response() {
  drop();
}

void Response::drop() {
  if (!transfer_) return;
  auto client = std::move(client_);
  auto t = std::move(transfer_);
  asio::post(client->impl_->strand, [client, t] { client->impl_->drop(t); });
}

asio::awaitable<Expected<std::string, std::string>> Response::read_body() {
  if (!transfer_) co_return Unexpected{std::string(decode_error)};
  BodyResult r = co_await Client::Impl::async_body(client_, transfer_, asio::use_awaitable);
  transfer_.reset();
  client_.reset();
  if (!r.ok) co_return Unexpected{std::string(decode_error)};
  co_return std::move(r.body);
}

// ---- Client ----

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

Expected<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor ex,
                                                              Settings settings) {
  init_curl_once();
  auto impl = std::make_unique<Impl>(ex, std::move(settings));
  if (!impl->settings.origin.empty()) {
    impl->allowed = parse_origin(impl->settings.origin);
    if (!impl->allowed) {
      return Unexpected{"https client: the provider origin \"" + impl->settings.origin +
                        "\" is not an absolute URL"};
    }
  }
  if (!impl->settings.extra_ca_pem.empty() &&
      add_pem_certificates(nullptr, impl->settings.extra_ca_pem) == 0) {
    return Unexpected{std::string("https client: the extra CA certificates hold no certificate")};
  }
  impl->multi = curl_multi_init();
  if (!impl->multi) return Unexpected{std::string("https client: curl_multi_init failed")};
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  std::shared_ptr<Client> client(new Client(std::move(impl)));
  client->impl_->self = client;
  return client;
}

asio::awaitable<Expected<Response, std::string>> Client::send(Request request) {
  auto self = shared_from_this();
  auto built = impl_->build(std::move(request));
  if (!built) co_return Unexpected{std::move(built).error()};
  auto t = std::move(*built);
  HeadResult head = co_await Impl::async_head(self, t, asio::use_awaitable);
  if (!head.error.empty()) co_return Unexpected{std::move(head.error)};
  co_return Response(std::move(self), std::move(t), head.status);
}

// ---- helpers ----

Expected<std::string, std::string> load_extra_ca(const char* env_value) {
  if (!env_value || !*env_value) return std::string();
  std::ifstream in(env_value, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    return Unexpected{std::string("ZELK_EXTRA_CA_CERTS: cannot read \"") + env_value + "\""};
  }
  std::string pem = text.str();
  if (add_pem_certificates(nullptr, pem) == 0) {
    return Unexpected{std::string("ZELK_EXTRA_CA_CERTS: \"") + env_value +
                      "\" holds no PEM certificate"};
  }
  return pem;
}

namespace {

bool loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]") return true;
  in_addr v4{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Expected<std::string, std::string> provider_origin(std::string_view variable, const char* value,
                                                   std::string_view default_origin) {
  if (!value || !*value) return std::string(default_origin);
  std::string v(value);
  auto fail = [&] {
    return Unexpected{std::string(variable) +
                      ": expected an absolute https://host[:port][/prefix] URL (http:// only for "
                      "a loopback host), without user info, query or fragment; got \"" +
                      v + "\""};
  };
  std::string scheme = lower(v.substr(0, v.find(':')));
  bool https = scheme == "https";
  if ((!https && scheme != "http") || v.compare(scheme.size(), 3, "://") != 0) return fail();
  if (v.find_first_of("?#") != std::string::npos) return fail();
  if (std::any_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      })) {
    return fail();
  }
  std::string_view rest(v);
  rest.remove_prefix(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail();
  CURLU* u = curl_url();
  if (!u) return fail();
  char* host = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, v.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  bool loopback = ok && loopback_host(host);
  curl_free(host);
  curl_url_cleanup(u);
  if (!ok || (!https && !loopback)) return fail();
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string form_urlencode(const FormPairs& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
      }
    }
  };
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += '&';
    first = false;
    encode(k);
    out += '=';
    encode(v);
  }
  return out;
}

std::string status_text(unsigned code) {
  std::string_view reason;
  switch (code) {
    // clang-format off
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
      // clang-format on
  }
  return std::to_string(code) + " " + std::string(reason);
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace zelk::https
