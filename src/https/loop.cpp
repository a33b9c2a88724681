// Event-loop glue of the HTTPS client: libcurl's multi-socket interface run on Asio's own
// reactor, on one strand.
#include "https/loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

namespace zelk::https {

namespace asio = boost::asio;

namespace {

// Connections kept in the pool, idle or not, over all hosts.
constexpr long pool_size = 64;

// A multi call that cannot fail as the Loop makes it: on its own handle, with an easy handle or
// socket that handle holds, never from inside another libcurl call (where libcurl answers
// CURLM_RECURSIVE_API_CALL), and with callbacks that never refuse.
void cannot_fail([[maybe_unused]] CURLMcode rc) {
  assert(rc == CURLM_OK);
}

bool ok(CURLMcode rc) {
  return rc == CURLM_OK;
}

}  // namespace

// One socket libcurl watches. Waits pending on it hold it, so a handler that comes after libcurl
// dropped the socket finds it `gone` rather than freed memory. The descriptor is never closed
// through Asio: libcurl owns the socket and closes it; the Loop only releases it from the reactor.
struct Loop::Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket = CURL_SOCKET_BAD;
  int wanted = 0;        // CURL_POLL_IN and CURL_POLL_OUT, as libcurl last asked
  bool reading = false;  // a read wait is pending
  bool writing = false;  // a write wait is pending
  bool gone = false;
};

Loop::Loop(Strand strand, Finished finished, Broken broken, void* owner)
    : strand_(std::move(strand)),
      finished_(finished),
      broken_(broken),
      owner_(owner),
      timer_(strand_) {}

Loop::~Loop() {
  if (!multi_) return;
  // Nothing is timed any more; the cleanup, which closes the pooled connections through
  // on_close, may run off the strand. The owner has removed every easy handle.
  cannot_fail(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr));
  cannot_fail(curl_multi_cleanup(multi_));
  for (auto& [s, w] : watched_) {
    w->gone = true;
    w->descriptor.release();
  }
}

std::optional<std::string> Loop::open(std::weak_ptr<const void> guard) {
  guard_ = std::move(guard);
  multi_ = curl_multi_init();
  if (!multi_) return std::string("https client: libcurl cannot make its multi handle");
  if (!ok(curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections)) ||
      !ok(curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pool_size))) {
    return std::string("https client: libcurl refuses an option of its multi handle");
  }
  return std::nullopt;
}

template <class F>
void Loop::post(F f) {
  asio::post(strand_, [guard = guard_, f = std::move(f)]() mutable {
    if (auto alive = guard.lock()) f();
  });
}

bool Loop::prepare(CURL* easy) {
  return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
}

// ---- libcurl callbacks (all run on the strand, inside libcurl calls) ----

int Loop::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* loop = static_cast<Loop*>(userp);
  assert(loop->on_strand());
  if (what == CURL_POLL_REMOVE) {
    loop->forget(s);
  } else {
    loop->want(s, what);
  }
  return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* loop = static_cast<Loop*>(userp);
  assert(loop->on_strand());
  const std::uint64_t serial = ++loop->timer_serial_;
  if (timeout_ms < 0) {
    loop->timer_.cancel();
    return 0;
  }
  auto expired = [loop, serial] {
    if (loop->timer_serial_ == serial) loop->act(CURL_SOCKET_TIMEOUT, 0);
  };
  if (timeout_ms == 0) {
    // As soon as possible, but never from inside the libcurl call that asked.
    loop->post(expired);
    return 0;
  }
  loop->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  loop->timer_.async_wait(asio::bind_executor(
      loop->strand_, [guard = loop->guard_, expired](boost::system::error_code ec) {
        auto alive = guard.lock();
        if (alive && !ec) expired();
      }));
  return 0;
}

curl_socket_t Loop::on_open(void*, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// libcurl is done with a socket: out of the reactor first, then closed.
int Loop::on_close(void* clientp, curl_socket_t s) {
  static_cast<Loop*>(clientp)->forget(s);
  return ::close(s);
}

// ---- watching sockets ----

// libcurl wants `what` (CURL_POLL_IN, _OUT or both) of socket `s`, which may be new to the Loop
// (a socket libcurl did not open through on_open, such as its resolver's) or known to it.
void Loop::want(curl_socket_t s, int what) {
  auto& w = watched_[s];
  if (!w) {
    w = std::make_shared<Watch>(strand_);
    w->socket = s;
    boost::system::error_code ec;
    w->descriptor.assign(s, ec);
    if (ec) {
      // Unwatchable: let libcurl find the socket broken rather than wait on it for ever.
      watched_.erase(s);
      post([this, s] { act(s, CURL_CSELECT_ERR); });
      return;
    }
  }
  const int fresh = what & ~w->wanted;
  w->wanted = what;
  if ((what & CURL_POLL_IN) && !w->reading) arm(w, CURL_POLL_IN);
  if ((what & CURL_POLL_OUT) && !w->writing) arm(w, CURL_POLL_OUT);
  // The reactor reports a socket's readiness as it changes (edge-triggered): what was there
  // before the wait was armed is looked for once, after arming, so that neither is missed.
  if (fresh) post([this, w, fresh] { check_ready(w, fresh); });
}

// One wait for `direction`. When it fires, the next wait is armed before libcurl runs, so that
// readiness coming while libcurl works is reported by the next wait.
void Loop::arm(const std::shared_ptr<Watch>& w, int direction) {
  const bool read = direction == CURL_POLL_IN;
  (read ? w->reading : w->writing) = true;
  w->descriptor.async_wait(
      read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      asio::bind_executor(
          strand_, [guard = guard_, this, w, read, direction](boost::system::error_code ec) {
            auto alive = guard.lock();
            if (!alive) return;
            (read ? w->reading : w->writing) = false;
            if (w->gone || ec == asio::error::operation_aborted) return;
            if (!(w->wanted & direction)) return;  // libcurl no longer asks for it
            arm(w, direction);
            act(w->socket, ec ? CURL_CSELECT_ERR : read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          }));
}

// Tells libcurl of readiness of `events` that was there before their waits were armed.
void Loop::check_ready(const std::shared_ptr<Watch>& w, int events) {
  if (w->gone) return;
  events &= w->wanted;
  if (!events) return;
  pollfd p{w->socket, 0, 0};
  if (events & CURL_POLL_IN) p.events |= POLLIN;
  if (events & CURL_POLL_OUT) p.events |= POLLOUT;
  if (::poll(&p, 1, 0) <= 0) return;
  int ev = 0;
  if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
  if (p.revents & (POLLERR | POLLNVAL)) ev |= CURL_CSELECT_ERR;
  act(w->socket, ev);
}

// libcurl no longer watches `s` (and may close it next): out of the reactor, its waits ended.
void Loop::forget(curl_socket_t s) {
  auto it = watched_.find(s);
  if (it == watched_.end()) return;
  it->second->gone = true;
  it->second->descriptor.release();
  watched_.erase(it);
}

// ---- driving libcurl ----

// Runs libcurl for one socket event (or its timeout), then reports what it finished. When libcurl
// fails (out of memory, an internal error), its transfers may never move again: they fail now.
void Loop::act(curl_socket_t s, int ev) {
  assert(on_strand());
  int running = 0;
  const CURLMcode rc = curl_multi_socket_action(multi_, s, ev, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // msg is invalid once the owner removes the handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    finished_(owner_, easy, result);
  }
  if (rc != CURLM_OK) broken_(owner_);
}

bool Loop::add(CURL* easy) {
  assert(on_strand());
  return curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void Loop::remove(CURL* easy) {
  assert(on_strand());
  cannot_fail(curl_multi_remove_handle(multi_, easy));
}

}  // namespace zelk::https
