// Event-loop glue of the HTTPS client: libcurl's multi-socket interface run on an Asio strand.
#include "https/loop.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>

namespace zelk::https {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Transfers per shard.
constexpr std::size_t shard_capacity = 128;
// How long a drained extra shard keeps its idle connections for the next burst.
constexpr std::chrono::seconds shard_linger{10};

// A multi call that cannot fail as the Loop makes it: on a handle of its own, with an easy
// handle or socket that handle holds, never from inside another libcurl call (where libcurl
// answers CURLM_RECURSIVE_API_CALL), and with callbacks that never refuse.
void cannot_fail([[maybe_unused]] CURLMcode rc) {
  assert(rc == CURLM_OK);
}

bool ok(CURLMcode rc) {
  return rc == CURLM_OK;
}

}  // namespace

// A multi handle and its connection cache.
struct Loop::Shard {
  Loop* owner = nullptr;
  std::uint32_t slot = 0;
  CURLM* multi = nullptr;
  std::size_t active = 0;                       // easy handles added
  std::optional<Clock::time_point> deadline{};  // libcurl's next timeout
  Clock::time_point idle_since{};
};

Loop::Loop(Strand strand, Finished finished, Broken broken, void* owner)
    : strand_(std::move(strand)),
      finished_(finished),
      broken_(broken),
      owner_(owner),
      timer_(strand_),
      events_(strand_) {}

Loop::~Loop() {
  // Closes cached connections through on_close; the owner has removed every easy handle.
  for (auto& sh : shards_) {
    if (!sh) continue;
    assert(sh->active == 0);
    // Nothing is watched or timed any more; the cleanup may run off the strand.
    cannot_fail(curl_multi_setopt(sh->multi, CURLMOPT_SOCKETFUNCTION, nullptr));
    cannot_fail(curl_multi_setopt(sh->multi, CURLMOPT_TIMERFUNCTION, nullptr));
    cannot_fail(curl_multi_cleanup(sh->multi));
  }
}

std::optional<std::string> Loop::open(std::weak_ptr<const void> guard) {
  guard_ = std::move(guard);
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::string("https client: epoll_create1 failed");
  boost::system::error_code ec;
  events_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return "https client: cannot watch the epoll set: " + ec.message();
  }
  epoll_fd_ = fd;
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

int Loop::on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* sh = static_cast<Shard*>(userp);
  Loop* loop = sh->owner;
  assert(loop->on_strand());
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.u64 = (std::uint64_t{sh->slot} << 32) | static_cast<std::uint32_t>(s);
  // A socket may be new to the set although libcurl has seen it before (another shard's, or
  // re-added after a removal), or known to it although libcurl calls it new: either way works.
  int rc = ::epoll_ctl(loop->epoll_fd_, socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
  if (rc != 0 && (errno == EEXIST || errno == ENOENT)) {
    rc = ::epoll_ctl(loop->epoll_fd_, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
  }
  if (rc != 0) {
    // Unwatchable: let libcurl find the socket broken rather than wait on it for ever. (A -1
    // here would stop the whole multi handle.)
    loop->post([loop, slot = sh->slot, s] { loop->act(slot, s, CURL_CSELECT_ERR); });
    return 0;
  }
  if (!socketp) cannot_fail(curl_multi_assign(sh->multi, s, loop));
  return 0;
}

int Loop::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* sh = static_cast<Shard*>(userp);
  Loop* loop = sh->owner;
  assert(loop->on_strand());
  if (timeout_ms < 0) {
    sh->deadline.reset();
  } else {
    sh->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timeout_ms == 0) {
      loop->post_timeouts();
    } else {
      loop->arm_timer(*sh->deadline);
    }
  }
  return 0;
}

curl_socket_t Loop::on_open(void*, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// libcurl is done with a socket: stop watching it, then close it.
int Loop::on_close(void* clientp, curl_socket_t s) {
  ::epoll_ctl(static_cast<Loop*>(clientp)->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
  return ::close(s);
}

// ---- driving libcurl ----

// Runs libcurl for one socket event (or its timeouts), then reports what it finished. When
// libcurl fails (out of memory, an internal error), the shard's transfers may never move again:
// they fail at once and the shard is retired.
void Loop::act(std::uint32_t slot, curl_socket_t s, int ev) {
  assert(on_strand());
  if (slot >= shards_.size() || !shards_[slot]) return;  // a shard gone since the event
  Shard* sh = shards_[slot].get();
  CURLM* multi = sh->multi;
  int running = 0;
  const CURLMcode rc = curl_multi_socket_action(multi, s, ev, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // msg is invalid once the owner removes the handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    finished_(owner_, easy, result);
  }
  if (rc != CURLM_OK) {
    broken_(owner_, sh);
    retire(slot);
  }
}

// Everything ready in the epoll set. While events keep coming several at a time, the set is
// looked at again after whatever the loop has queued meanwhile (completions, other
// connections), so that events arriving close together are taken in one go; a single event
// (light traffic) or an empty set hands the set back to the reactor at once, which saves a
// look that would find nothing.
void Loop::drain() {
  drain_posted_ = false;
  epoll_event evs[64];
  bool found = false;
  for (int round = 0; round < 8; ++round) {
    int n = ::epoll_wait(epoll_fd_, evs, 64, 0);
    if (n < 0) found = true;  // interrupted: look again
    if (n <= 0) break;
    found = found || n > 1;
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

void Loop::post_drain() {
  if (drain_posted_) return;
  drain_posted_ = true;
  post([this] { drain(); });
}

// The reactor watches the set edge-triggered. Arming the wait re-registers the set
// (EPOLL_CTL_MOD), and the kernel then reports readiness that is already there: nothing that
// arrived since the set was last found empty is missed.
void Loop::watch_events() {
  if (events_armed_) return;
  events_armed_ = true;
  events_.async_wait(
      asio::posix::descriptor_base::wait_read,
      asio::bind_executor(strand_, [guard = guard_, this](boost::system::error_code ec) {
        auto alive = guard.lock();
        if (!alive) return;
        events_armed_ = false;
        if (ec != asio::error::operation_aborted) drain();
      }));
}

// libcurl asked for its timeouts to run as soon as possible (never from inside its call).
void Loop::post_timeouts() {
  if (timeouts_posted_) return;
  timeouts_posted_ = true;
  post([this] { run_timeouts(); });
}

// The timer is only ever moved earlier here; a wake-up that finds nothing due re-arms it.
void Loop::arm_timer(Clock::time_point at) {
  if (timer_at_ && *timer_at_ <= at) return;
  timer_at_ = at;
  std::uint64_t serial = ++timer_serial_;
  timer_.expires_at(at);
  timer_.async_wait(
      asio::bind_executor(strand_, [guard = guard_, this, serial](boost::system::error_code) {
        auto alive = guard.lock();
        if (!alive || timer_serial_ != serial) return;
        timer_at_.reset();
        run_timeouts();
      }));
}

void Loop::run_timeouts() {
  assert(on_strand());
  timeouts_posted_ = false;
  auto now = Clock::now();
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard* sh = shards_[i].get();
    if (!sh || !sh->deadline || *sh->deadline > now) continue;
    sh->deadline.reset();
    act(sh->slot, CURL_SOCKET_TIMEOUT, 0);
    sh = shards_[i].get();  // retired when libcurl failed on it
    // libcurl tells of a timeout only when it changes; should this wake-up have come before
    // libcurl's own clock reached it, ask again rather than wait for a call that never comes.
    if (sh && !sh->deadline) {
      long ms = -1;
      if (curl_multi_timeout(sh->multi, &ms) == CURLM_OK && ms >= 0) {
        sh->deadline = Clock::now() + std::chrono::milliseconds(ms);
      }
    }
  }
  // Extra shards drained for a while give their idle connections back.
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    Shard* sh = shards_[i].get();
    if (sh && sh->active == 0 && sh->idle_since + shard_linger <= now) retire(sh->slot);
  }
  while (shards_.size() > 1 && !shards_.back()) shards_.pop_back();
  schedule();
}

// Arms the timer for whatever comes next: a shard's timeout or the end of a linger.
void Loop::schedule() {
  std::optional<Clock::time_point> next;
  auto earlier = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard* sh = shards_[i].get();
    if (!sh) continue;
    if (sh->deadline) earlier(*sh->deadline);
    if (i > 0 && sh->active == 0) earlier(sh->idle_since + shard_linger);
  }
  if (!next) return;
  if (*next <= Clock::now()) {
    post_timeouts();
  } else {
    arm_timer(*next);
  }
}

Loop::Shard* Loop::new_shard(std::uint32_t slot) {
  auto sh = std::make_unique<Shard>();
  sh->owner = this;
  sh->slot = slot;
  sh->multi = curl_multi_init();
  if (!sh->multi) return nullptr;
  if (!ok(curl_multi_setopt(sh->multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket)) ||
      !ok(curl_multi_setopt(sh->multi, CURLMOPT_SOCKETDATA, sh.get())) ||
      !ok(curl_multi_setopt(sh->multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer)) ||
      !ok(curl_multi_setopt(sh->multi, CURLMOPT_TIMERDATA, sh.get())) ||
      !ok(curl_multi_setopt(sh->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(shard_capacity)))) {
    cannot_fail(curl_multi_cleanup(sh->multi));
    return nullptr;
  }
  if (slot == shards_.size()) shards_.emplace_back();
  assert(slot < shards_.size() && !shards_[slot]);
  shards_[slot] = std::move(sh);
  return shards_[slot].get();
}

// Cleans up an emptied shard (closing its cached connections) and frees its slot.
void Loop::retire(std::uint32_t slot) {
  assert(slot < shards_.size() && shards_[slot] && shards_[slot]->active == 0);
  cannot_fail(curl_multi_cleanup(shards_[slot]->multi));
  shards_[slot].reset();
}

Loop::Shard* Loop::add(CURL* easy) {
  assert(on_strand());
  // The first shard with room (so that light traffic keeps to one connection cache), or a new
  // one in the first free slot.
  Shard* sh = nullptr;
  std::optional<std::uint32_t> free_slot;
  for (std::uint32_t i = 0; i < shards_.size() && !sh; ++i) {
    if (!shards_[i]) {
      if (!free_slot) free_slot = i;
    } else if (shards_[i]->active < shard_capacity) {
      sh = shards_[i].get();
    }
  }
  if (!sh) sh = new_shard(free_slot.value_or(static_cast<std::uint32_t>(shards_.size())));
  if (!sh || curl_multi_add_handle(sh->multi, easy) != CURLM_OK) return nullptr;
  ++sh->active;
  watch_events();
  return sh;
}

void Loop::remove(Shard* sh, CURL* easy) {
  assert(on_strand());
  assert(sh && sh->active > 0);
  cannot_fail(curl_multi_remove_handle(sh->multi, easy));
  if (--sh->active == 0) {
    sh->idle_since = Clock::now();
    if (sh->slot > 0) schedule();
  }
}

}  // namespace zelk::https
