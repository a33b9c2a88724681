#include "https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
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
#include <cerrno>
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
// to call from inside libcurl callbacks. A completion destroyed without being completed (its
// transfer or client went away first) still resumes its coroutine, with `abandoned`: a waiter
// is never lost, so a caller can always finish or be cancelled.
template <class Arg>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Arg arg) = 0;
};

template <class Arg, class Handler>
class HandlerCompletion final : public Completion<Arg> {
 public:
  HandlerCompletion(Handler h, Arg abandoned)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)),
        abandoned_(std::move(abandoned)) {}
  ~HandlerCompletion() override {
    if (handler_) complete(std::move(abandoned_));
  }
  void complete(Arg arg) override {
    auto ex = work_;
    asio::post(std::move(ex), [h = std::move(*handler_), a = std::move(arg)]() mutable {
      std::move(h)(std::move(a));
    });
    handler_.reset();
  }

 private:
  std::optional<Handler> handler_;
  asio::any_io_executor work_;
  Arg abandoned_;
};

template <class Arg, class Handler>
std::unique_ptr<Completion<Arg>> make_completion(Handler h, Arg abandoned) {
  return std::make_unique<HandlerCompletion<Arg, Handler>>(std::move(h), std::move(abandoned));
}

struct BodyResult {
  bool ok = false;
  std::string body;
};

struct HeadResult {
  std::string error;  // empty on success
  unsigned status = 0;
  // The whole answer when it had already ended by the time its head was handed out, so that
  // read_body() needs no further round trip through the client.
  std::optional<BodyResult> body{};
};

// Transfers per multi handle. libcurl (7.88) walks every connection of a multi handle's cache
// for each new transfer and each removal, so a single multi handle holding thousands of
// connections spends most of a burst in those walks; shards keep each walk short.
constexpr std::size_t shard_capacity = 128;
// How long a drained extra shard keeps its idle connections for the next burst.
constexpr std::chrono::seconds shard_linger{10};
// Reset easy handles kept for reuse per client.
constexpr std::size_t spare_handles = 16;
// libcurl's receive buffer per transfer (its minimum).
constexpr long receive_buffer = 1024;

}  // namespace

struct Shard;

// One request and its answer, from build to the end of the body. Touched only on the client's
// strand once it has been started.
struct Transfer : std::enable_shared_from_this<Transfer> {
  enum class Phase { Head, Redirect, Body, Finished, Dropped };
  enum class Waiting { Head, Body };

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  bool waiting(Waiting w) const { return w == Waiting::Head ? !!head_waiter : !!body_waiter; }

  Client::Impl* owner = nullptr;
  CURL* easy = nullptr;
  Shard* shard = nullptr;  // the multi handle holding `easy`, while it is held
  curl_slist* header_list = nullptr;
  Request::Method method = Request::Method::Get;
  std::string url;
  UrlOrigin origin;  // of `url`, parsed once when the url is set
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int redirects = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  Phase phase = Phase::Head;
  // The head waiter wants the whole answer: it is completed when the body has ended (or failed).
  bool whole = false;
  bool location_seen = false;
  std::string location;  // the Location header of the current answer
  unsigned status = 0;   // of the final answer
  unsigned redirect_status = 0;
  std::string redirect_to;
  std::string buffer;  // body bytes not yet handed out
  bool body_ok = false;

  std::unique_ptr<Completion<HeadResult>> head_waiter;
  std::unique_ptr<Completion<BodyResult>> body_waiter;
};

// A multi handle and its connection cache.
struct Shard {
  Client::Impl* owner = nullptr;
  std::uint32_t slot = 0;
  CURLM* multi = nullptr;
  std::size_t active = 0;                                         // easy handles added
  std::optional<std::chrono::steady_clock::time_point> deadline;  // libcurl's next timeout
  std::chrono::steady_clock::time_point idle_since{};
};

struct Client::Impl {
  Impl(asio::any_io_executor ex, Settings s)
      : executor(ex),
        strand(asio::make_strand(ex)),
        timer(strand),
        events(strand),
        settings(std::move(s)) {}

  ~Impl() {
    for (auto& [raw, t] : transfers) {
      if (t->shard) curl_multi_remove_handle(t->shard->multi, t->easy);
      t->shard = nullptr;
      t->phase = Transfer::Phase::Dropped;
    }
    transfers.clear();  // waiters left are resumed as abandoned
    for (auto& sh : shards) {
      if (sh) curl_multi_cleanup(sh->multi);  // closes cached connections through on_close
    }
    shards.clear();
    for (CURL* e : spare) curl_easy_cleanup(e);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // armed for the earliest shard deadline or linger end
  std::optional<std::chrono::steady_clock::time_point> timer_at;
  std::uint64_t timer_serial = 0;
  bool timeouts_posted = false;
  // Every socket libcurl watches, in one level-triggered epoll set; the reactor watches the set.
  asio::posix::stream_descriptor events;
  int epoll_fd = -1;
  bool events_armed = false;
  bool drain_posted = false;
  Settings settings;
  std::optional<UrlOrigin> allowed;  // where request headers may go (settings.origin)
  std::weak_ptr<Client> self;
  std::vector<std::unique_ptr<Shard>> shards;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers;
  std::vector<CURL*> spare;
  std::vector<std::shared_ptr<Transfer>> heads;  // final heads seen during one libcurl call

  // ---- libcurl callbacks (all run on the strand, inside libcurl calls) ----

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* sh = static_cast<Shard*>(userp);
    Impl* impl = sh->owner;
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.u64 = (std::uint64_t{sh->slot} << 32) | static_cast<std::uint32_t>(s);
    int rc = ::epoll_ctl(impl->epoll_fd, socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
    if (rc != 0 && (errno == EEXIST || errno == ENOENT)) {
      rc = ::epoll_ctl(impl->epoll_fd, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
    }
    if (rc != 0) {
      // Unwatchable: let libcurl find the socket broken rather than wait on it for ever. (A -1
      // here would stop the whole multi handle.)
      asio::post(impl->strand, [weak = impl->self, slot = sh->slot, s] {
        if (auto c = weak.lock()) c->impl_->act(slot, s, CURL_CSELECT_ERR);
      });
      return 0;
    }
    if (!socketp) curl_multi_assign(sh->multi, s, impl);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* sh = static_cast<Shard*>(userp);
    Impl* impl = sh->owner;
    if (timeout_ms < 0) {
      sh->deadline.reset();
    } else {
      sh->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (timeout_ms == 0) {
        impl->post_timeouts();
      } else {
        impl->arm_timer(*sh->deadline);
      }
    }
    return 0;
  }

  static curl_socket_t on_open(void*, curlsocktype, curl_sockaddr* addr) {
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // libcurl is done with a socket: stop watching it, then close it.
  static int on_close(void* clientp, curl_socket_t s) {
    ::epoll_ctl(static_cast<Impl*>(clientp)->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    return ::close(s);
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* impl = static_cast<Impl*>(userp);
    X509_STORE* store = trust_store(impl->settings.extra_ca_pem);
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    // An idle pooled connection gives its 16 kB record buffers back, so what the pool holds
    // stays small however many connections a burst left behind.
    SSL_CTX_set_mode(static_cast<SSL_CTX*>(ssl_ctx), SSL_MODE_RELEASE_BUFFERS);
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
        t->status = static_cast<unsigned>(code);
        // Handed out once libcurl returns: by then the body may have ended as well.
        if (t->head_waiter) t->owner->heads.push_back(t->shared_from_this());
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->phase == Transfer::Phase::Body) t->buffer.append(data, size * n);
    return size * n;
  }

  // ---- driving libcurl ----

  // Runs libcurl for one socket event (or its timeouts), then settles what it finished.
  void act(std::uint32_t slot, curl_socket_t s, int ev) {
    if (slot >= shards.size() || !shards[slot]) return;  // a shard gone since the event
    Shard& sh = *shards[slot];
    int running = 0;
    curl_multi_socket_action(sh.multi, s, ev, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(sh.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      CURLcode result = msg->data.result;  // msg is invalid after remove_handle
      auto it = transfers.find(raw);
      if (it == transfers.end()) continue;
      auto t = it->second;
      transfers.erase(it);
      detach(*t);
      finished(t, result);
    }
    hand_out_heads();
  }

  // Final heads seen during the last libcurl call go to their waiters, each with its whole body
  // when the answer has already ended.
  void hand_out_heads() {
    if (heads.empty()) return;
    auto ready = std::exchange(heads, {});
    for (auto& t : ready) {
      if (!t->head_waiter) continue;
      if (t->whole && t->phase != Transfer::Phase::Finished) continue;  // until its end
      HeadResult r{{}, t->status};
      if (t->phase == Transfer::Phase::Finished) {
        r.body = BodyResult{t->body_ok, std::exchange(t->buffer, {})};
      }
      std::exchange(t->head_waiter, nullptr)->complete(std::move(r));
    }
  }

  // Everything ready in the epoll set. While events keep coming, the set is looked at again
  // after whatever the loop has queued meanwhile (completions, other connections), so that
  // events arriving close together are taken in one go; once it is found empty, the reactor
  // waits for it.
  void drain() {
    drain_posted = false;
    epoll_event evs[64];
    bool found = false;
    for (int round = 0; round < 8; ++round) {
      int n = ::epoll_wait(epoll_fd, evs, 64, 0);
      if (n < 0) found = true;  // interrupted: look again
      if (n <= 0) break;
      found = true;
      for (int i = 0; i < n; ++i) {
        std::uint32_t e = evs[i].events;
        int ev = 0;
        if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) ev |= CURL_CSELECT_IN;
        if (e & EPOLLOUT) ev |= CURL_CSELECT_OUT;
        if (e & EPOLLERR) ev |= CURL_CSELECT_ERR;
        act(static_cast<std::uint32_t>(evs[i].data.u64 >> 32),
            static_cast<curl_socket_t>(evs[i].data.u64 & 0xffffffffu), ev);
      }
      if (n < 64) break;
    }
    if (found) return post_drain();
    watch_events();
  }

  void post_drain() {
    if (drain_posted) return;
    drain_posted = true;
    asio::post(strand, [weak = self] {
      if (auto c = weak.lock()) c->impl_->drain();
    });
  }

  // The reactor watches the set edge-triggered. Arming the wait re-registers the set, and the
  // kernel then reports readiness that is already there: nothing that arrived since the set
  // was last found empty is missed.
  void watch_events() {
    if (events_armed) return;
    events_armed = true;
    events.async_wait(asio::posix::descriptor_base::wait_read,
                      asio::bind_executor(strand, [weak = self](boost::system::error_code ec) {
                        auto c = weak.lock();
                        if (!c) return;
                        c->impl_->events_armed = false;
                        if (ec != asio::error::operation_aborted) c->impl_->drain();
                      }));
  }

  // libcurl asked for its timeouts to run as soon as possible (never from inside its call).
  void post_timeouts() {
    if (timeouts_posted) return;
    timeouts_posted = true;
    asio::post(strand, [weak = self] {
      if (auto c = weak.lock()) c->impl_->run_timeouts();
    });
  }

  // The timer is only ever moved earlier here; a wake-up that finds nothing due re-arms it.
  void arm_timer(std::chrono::steady_clock::time_point at) {
    if (timer_at && *timer_at <= at) return;
    timer_at = at;
    std::uint64_t serial = ++timer_serial;
    timer.expires_at(at);
    timer.async_wait(asio::bind_executor(strand, [weak = self, serial](boost::system::error_code) {
      auto c = weak.lock();
      if (!c || c->impl_->timer_serial != serial) return;
      c->impl_->timer_at.reset();
      c->impl_->run_timeouts();
    }));
  }

  void run_timeouts() {
    timeouts_posted = false;
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < shards.size(); ++i) {
      Shard* sh = shards[i].get();
      if (!sh || !sh->deadline || *sh->deadline > now) continue;
      sh->deadline.reset();
      act(sh->slot, CURL_SOCKET_TIMEOUT, 0);
      // libcurl tells of a timeout only when it changes; should this wake-up have come before
      // libcurl's own clock reached it, ask again rather than wait for a call that never comes.
      if (!sh->deadline) {
        long ms = -1;
        if (curl_multi_timeout(sh->multi, &ms) == CURLM_OK && ms >= 0) {
          sh->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        }
      }
    }
    // Extra shards drained for a while give their idle connections back.
    for (std::size_t i = 1; i < shards.size(); ++i) {
      Shard* sh = shards[i].get();
      if (sh && sh->active == 0 && sh->idle_since + shard_linger <= now) {
        curl_multi_cleanup(sh->multi);
        shards[i].reset();
      }
    }
    while (shards.size() > 1 && !shards.back()) shards.pop_back();
    schedule();
  }

  // Arms the timer for whatever comes next: a shard's timeout or the end of a linger.
  void schedule() {
    std::optional<std::chrono::steady_clock::time_point> next;
    auto earlier = [&next](std::chrono::steady_clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (std::size_t i = 0; i < shards.size(); ++i) {
      Shard* sh = shards[i].get();
      if (!sh) continue;
      if (sh->deadline) earlier(*sh->deadline);
      if (i > 0 && sh->active == 0) earlier(sh->idle_since + shard_linger);
    }
    if (!next) return;
    if (*next <= std::chrono::steady_clock::now()) {
      post_timeouts();
    } else {
      arm_timer(*next);
    }
  }

  Shard* new_shard(std::uint32_t slot) {
    auto sh = std::make_unique<Shard>();
    sh->owner = this;
    sh->slot = slot;
    sh->multi = curl_multi_init();
    if (!sh->multi) return nullptr;
    curl_multi_setopt(sh->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(sh->multi, CURLMOPT_SOCKETDATA, sh.get());
    curl_multi_setopt(sh->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(sh->multi, CURLMOPT_TIMERDATA, sh.get());
    curl_multi_setopt(sh->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(shard_capacity));
    if (slot == shards.size()) shards.emplace_back();
    shards[slot] = std::move(sh);
    return shards[slot].get();
  }

  // The first shard with room (so that light traffic keeps to one connection cache), or a new
  // one.
  Shard* pick_shard() {
    std::optional<std::uint32_t> free_slot;
    for (std::uint32_t i = 0; i < shards.size(); ++i) {
      if (!shards[i]) {
        if (!free_slot) free_slot = i;
      } else if (shards[i]->active < shard_capacity) {
        return shards[i].get();
      }
    }
    return new_shard(free_slot.value_or(static_cast<std::uint32_t>(shards.size())));
  }

  // Takes the easy handle out of its multi handle.
  void detach(Transfer& t) {
    if (!t.shard) return;
    curl_multi_remove_handle(t.shard->multi, t.easy);
    if (--t.shard->active == 0) {
      t.shard->idle_since = std::chrono::steady_clock::now();
      if (t.shard->slot > 0) schedule();
    }
    t.shard = nullptr;
  }

  // The easy handle goes back to the spares (reset) once its transfer is over.
  void release_easy(Transfer& t) {
    CURL* e = std::exchange(t.easy, nullptr);
    if (!e) return;
    if (spare.size() < spare_handles) {
      curl_easy_reset(e);
      spare.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
    curl_slist_free_all(std::exchange(t.header_list, nullptr));
  }

  // ---- transfers ----

  Expected<std::shared_ptr<Transfer>, std::string> build(Request r) {
    // libcurl (and the TLS library under it) is set up by the first request, not at start-up.
    init_curl_once();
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
    t->owner = this;
    t->method = r.method;
    t->url = std::move(r.url);
    t->origin = std::move(*origin);
    t->headers = std::move(r.headers);
    if (r.method == Request::Method::Post) t->body = std::move(r.body);
    if (settings.total_timeout.count() > 0) {
      t->deadline = std::chrono::steady_clock::now() + settings.total_timeout;
    }
    return t;
  }

  // Sets up an easy handle (a spare or a new one) for `t`: everything but what configure() sets.
  bool prepare_easy(Transfer& t) {
    if (!spare.empty()) {
      t.easy = spare.back();
      spare.pop_back();
    } else {
      t.easy = curl_easy_init();
    }
    if (!t.easy) return false;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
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
    // TCP keep-alive probes stay off (libcurl's default): a pooled connection is checked before
    // it is reused, and three fewer system calls per new connection count in a burst.
    // libcurl's receive buffer lives as long as the transfer (16 kB by default), which made it the
    // largest single cost of a transfer waiting on a slow provider. Provider answers are a few
    // kB; a larger body only takes more, cheap, reads (over TLS they come out of OpenSSL's own
    // record buffer).
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer);
    return true;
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
    bool trusted = t.origin == allowed_origin;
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

  UrlOrigin allowed_for(const Transfer& t) {
    if (!allowed && !settings.origin.empty()) allowed = parse_origin(settings.origin);
    if (allowed) return *allowed;
    return t.origin;
  }

  // Starts (or restarts, after a redirect) the transfer; failures go to the head waiter.
  void start(const std::shared_ptr<Transfer>& t, const UrlOrigin& allowed_origin) {
    t->phase = Transfer::Phase::Head;
    t->location_seen = false;
    if (!t->easy && !prepare_easy(*t)) return fail_head(t, sending_error(t->url));
    Shard* sh = configure(*t, allowed_origin) ? pick_shard() : nullptr;
    if (!sh || curl_multi_add_handle(sh->multi, t->easy) != CURLM_OK) {
      return fail_head(t, sending_error(t->url));
    }
    ++sh->active;
    t->shard = sh;
    transfers.emplace(t.get(), t);
    if (!events_armed) watch_events();
  }

  // Called only while the easy handle is out of the multi handle.
  void fail_head(const std::shared_ptr<Transfer>& t, std::string error) {
    t->phase = Transfer::Phase::Finished;
    t->body_ok = false;
    release_easy(*t);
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
        release_easy(*t);
        // A whole answer is handed out with its head, once act() is done with libcurl.
        if (t->whole && t->head_waiter) heads.push_back(t);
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
    t->origin = std::move(*next);
    t->redirect_to.clear();
    start(t, allowed_origin);
  }

  // Removes a transfer wherever it stands; a pending waiter learns it failed.
  void drop(const std::shared_ptr<Transfer>& t) {
    if (t->phase == Transfer::Phase::Dropped) return;
    if (transfers.erase(t.get()) > 0) detach(*t);
    t->phase = Transfer::Phase::Dropped;
    release_easy(*t);
    t->buffer.clear();
    if (t->head_waiter) {
      std::exchange(t->head_waiter, nullptr)->complete({sending_error(t->url), 0});
    }
    if (t->body_waiter) std::exchange(t->body_waiter, nullptr)->complete({false, {}});
  }

  // ---- awaiting ----

  // Cancelling the awaiting coroutine drops the transfer, provided it still waits for `which`
  // by the time the strand gets to it.
  template <class Handler>
  static void drop_on_cancel(Handler& handler, const std::shared_ptr<Client>& client,
                             const std::shared_ptr<Transfer>& t, Transfer::Waiting which) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Client>(client), wt = std::weak_ptr<Transfer>(t),
                 which](asio::cancellation_type) {
      auto c = weak.lock();
      auto tr = wt.lock();
      if (!c || !tr) return;
      asio::post(c->impl_->strand, [c, tr, which] {
        if (tr->waiting(which)) c->impl_->drop(tr);
      });
    });
  }

  template <class Token>
  static auto async_head(std::shared_ptr<Client> client, std::shared_ptr<Transfer> t,
                         Token&& token) {
    return asio::async_initiate<Token, void(HeadResult)>(
        [](auto handler, std::shared_ptr<Client> client, std::shared_ptr<Transfer> t) {
          start_waiting_head(std::move(handler), std::move(client), std::move(t));
        },
        token, std::move(client), std::move(t));
  }

  // Starts the transfer with `handler` as its head waiter (for a whole transfer, the waiter of
  // the whole answer).
  template <class Handler>
  static void start_waiting_head(Handler handler, std::shared_ptr<Client> client,
                                 std::shared_ptr<Transfer> t) {
    drop_on_cancel(handler, client, t, Transfer::Waiting::Head);
    Impl* impl = client->impl_.get();
    HeadResult abandoned{sending_error(t->url), 0};
    asio::dispatch(impl->strand, [client, t,
                                  w = make_completion<HeadResult>(std::move(handler),
                                                                  std::move(abandoned))]() mutable {
      Impl* impl = client->impl_.get();
      t->head_waiter = std::move(w);
      impl->start(t, impl->allowed_for(*t));
    });
  }

  template <class Token>
  static auto async_body(std::shared_ptr<Client> client, std::shared_ptr<Transfer> t,
                         Token&& token) {
    return asio::async_initiate<Token, void(BodyResult)>(
        [](auto handler, std::shared_ptr<Client> client, std::shared_ptr<Transfer> t) {
          drop_on_cancel(handler, client, t, Transfer::Waiting::Body);
          asio::dispatch(
              client->impl_->strand,
              [t, w = make_completion<BodyResult>(std::move(handler), BodyResult{})]() mutable {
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

Response::Response(unsigned status, bool body_ok, std::string body)
    : status_(status), body_ready_(true), body_ok_(body_ok), body_(std::move(body)) {}

Response::Response(Response&& other) noexcept
    : client_(std::move(other.client_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_),
      body_ready_(std::exchange(other.body_ready_, false)),
      body_ok_(other.body_ok_),
      body_(std::move(other.body_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    drop();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    body_ready_ = std::exchange(other.body_ready_, false);
    body_ok_ = other.body_ok_;
    body_ = std::move(other.body_);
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

Expected<std::string, std::string> Response::take_body() {
  body_ready_ = false;
  if (!body_ok_) return Unexpected{std::string(decode_error)};
  return std::move(body_);
}

asio::awaitable<Expected<std::string, std::string>> Response::read_body() {
  if (body_ready_) co_return take_body();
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
  // Nothing here calls libcurl: it is loaded and set up by the first request.
  auto impl = std::make_unique<Impl>(ex, std::move(settings));
  if (!impl->settings.extra_ca_pem.empty() &&
      add_pem_certificates(nullptr, impl->settings.extra_ca_pem) == 0) {
    return Unexpected{std::string("https client: the extra CA certificates hold no certificate")};
  }
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Unexpected{std::string("https client: epoll_create1 failed")};
  boost::system::error_code ec;
  impl->events.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return Unexpected{"https client: cannot watch the epoll set: " + ec.message()};
  }
  impl->epoll_fd = fd;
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
  if (head.body) co_return Response(head.status, head.body->ok, std::move(head.body->body));
  co_return Response(std::move(self), std::move(t), head.status);
}

asio::any_io_executor Client::executor() const {
  return impl_->executor;
}

void Client::start_fetch(Request request, asio::any_io_executor ex, FetchHandler handler) {
  auto built = impl_->build(std::move(request));
  if (!built) {
    asio::post(ex, [h = std::move(handler), e = std::move(built).error()]() mutable {
      std::move(h)(FetchResult(Unexpected{std::move(e)}));
    });
    return;
  }
  auto t = std::move(*built);
  t->whole = true;
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The head waiter's result, turned into the whole answer on the caller's executor.
  auto whole = asio::bind_cancellation_slot(
      slot, asio::bind_executor(ex, [h = std::move(handler)](HeadResult r) mutable {
        if (!r.error.empty()) return std::move(h)(FetchResult(Unexpected{std::move(r.error)}));
        WholeAnswer answer{r.status, Unexpected{std::string(decode_error)}};
        if (r.body && r.body->ok) answer.body = std::move(r.body->body);
        std::move(h)(FetchResult(std::move(answer)));
      }));
  Impl::start_waiting_head(std::move(whole), shared_from_this(), std::move(t));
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
