// zelk-floor: the least an HTTP/1.1 server on a Unix socket can do per request, as a floor
// to measure the broker against.
//
// Every thread runs its own epoll loop; all of them watch one shared listening socket with
// EPOLLEXCLUSIVE and serve the connections they accept. A request is its head (up to the blank
// line, headers scanned crudely for content-length only) plus that many body bytes; each one is
// answered with the same canned 200 JSON answer with a date header, and the connection is kept
// open. Exits by itself after --max-seconds.
//
//   zelk-floor --socket PATH [--threads N (default: the CPUs this process may use)]
//              [--max-seconds S (default 3600)]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kOutSize = 64 * 1024;

constexpr char kBody[] = R"({"jsonrpc":"2.0","id":1,"result":{"pong":true,"message":"pong",)"
                         R"("timestamp":"2026-01-01T00:00:00.000000000+00:00"}})";

// The canned answer; the 29 date characters are rewritten in place once a second.
struct Answer {
  std::string bytes;
  std::size_t date_at = 0;
  std::time_t stamped = -1;

  Answer() {
    bytes = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
            std::to_string(sizeof kBody - 1) + "\r\ndate: ";
    date_at = bytes.size();
    bytes += "Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n";
    bytes += kBody;
  }
  void stamp() {
    std::time_t now = std::time(nullptr);
    if (now == stamped) return;
    stamped = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::memcpy(bytes.data() + date_at, text, 29);
  }
};

struct Conn {
  int fd = -1;
  bool want_out = false;  // EPOLLOUT registered: only while an answer waits for buffer space
  char in[kInSize];
  std::size_t in_len = 0;
  char out[kOutSize];
  std::size_t out_begin = 0, out_end = 0;
};

std::atomic<bool> g_stop{false};

// Scans a request head for its content-length; 0 when absent, -1 when malformed.
long content_length(const char* head, std::size_t len) {
  static constexpr char kName[] = "content-length:";
  constexpr std::size_t n = sizeof kName - 1;
  for (std::size_t i = 0; i + n <= len; ++i) {
    if ((head[i] == 'c' || head[i] == 'C') && (i == 0 || head[i - 1] == '\n') &&
        strncasecmp(head + i, kName, n) == 0) {
      std::size_t j = i + n;
      while (j < len && (head[j] == ' ' || head[j] == '\t')) ++j;
      if (j >= len || head[j] < '0' || head[j] > '9') return -1;
      long v = 0;
      while (j < len && head[j] >= '0' && head[j] <= '9' && v < LONG_MAX / 10)
        v = v * 10 + (head[j++] - '0');
      return v;
    }
  }
  return 0;
}

// Writes what is pending; false when the connection failed.
bool flush(Conn& c) {
  while (c.out_begin < c.out_end) {
    ssize_t n = ::send(c.fd, c.out + c.out_begin, c.out_end - c.out_begin, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_begin += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  c.out_begin = c.out_end = 0;
  return true;
}

// Answers every complete request in the input buffer; false on a malformed request.
bool answer_all(Conn& c, Answer& a) {
  std::size_t at = 0;
  while (at < c.in_len) {
    const char* p = c.in + at;
    std::size_t avail = c.in_len - at;
    const void* end = memmem(p, avail, "\r\n\r\n", 4);
    if (!end) break;
    std::size_t head = static_cast<std::size_t>(static_cast<const char*>(end) - p) + 4;
    long cl = content_length(p, head);
    if (cl < 0 || head + static_cast<std::size_t>(cl) > kInSize) return false;
    if (avail < head + static_cast<std::size_t>(cl)) break;
    if (kOutSize - c.out_end < a.bytes.size()) break;  // resumes once the output drains
    std::memcpy(c.out + c.out_end, a.bytes.data(), a.bytes.size());
    c.out_end += a.bytes.size();
    at += head + static_cast<std::size_t>(cl);
  }
  if (at > 0) {
    std::memmove(c.in, c.in + at, c.in_len - at);
    c.in_len -= at;
  }
  return true;
}

void close_conn(int ep, Conn* c) {
  ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  delete c;
}

// Watches for write space only while blocked on writing, so that the peer reading its answers
// does not wake this thread up.
bool watch_out(int ep, Conn& c, bool want) {
  if (c.want_out == want) return true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (want ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  c.want_out = want;
  return ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev) == 0;
}

// Reads, answers and writes until the socket has nothing more; false when it is finished.
bool serve(int ep, Conn& c, Answer& a) {
  for (;;) {
    if (!answer_all(c, a) || !flush(c)) return false;
    if (c.out_end > 0) return watch_out(ep, c, true);  // EPOLLOUT resumes
    if (!watch_out(ep, c, false)) return false;
    if (c.in_len == kInSize) return false;
    ssize_t n = ::recv(c.fd, c.in + c.in_len, kInSize - c.in_len, 0);
    if (n > 0) {
      c.in_len += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
}

void worker(int listener, std::chrono::steady_clock::time_point deadline) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    std::perror("epoll_create1");
    std::exit(1);
  }
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = nullptr;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev) < 0) {
    std::perror("epoll_ctl listener");
    std::exit(1);
  }
  Answer answer;
  epoll_event events[256];
  while (!g_stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
    int n = ::epoll_wait(ep, events, 256, 500);
    if (n < 0 && errno != EINTR) break;
    answer.stamp();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          Conn* c = new Conn;
          c->fd = fd;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = c;
          if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
            ::close(fd);
            delete c;
          }
        }
        continue;
      }
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      if ((events[i].events & EPOLLERR) || !serve(ep, *c, answer)) close_conn(ep, c);
    }
  }
  ::close(ep);
}

unsigned cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  unsigned threads = cpu_count();
  double max_seconds = 3600;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--socket") {
      path = argv[++i];
    } else if (i + 1 < argc && a == "--threads") {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (i + 1 < argc && a == "--max-seconds") {
      max_seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: zelk-floor --socket PATH [--threads N] [--max-seconds S]\n");
      return 2;
    }
  }
  if (path.empty() || threads == 0 || max_seconds <= 0 || max_seconds > 24 * 3600) {
    std::fprintf(stderr, "zelk-floor: need --socket, a positive thread count and duration\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "zelk-floor: socket path too long\n");
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener, INT_MAX) < 0) {
    std::perror("zelk-floor: listen");
    return 1;
  }
  std::fprintf(stderr, "zelk-floor: %u threads on %s\n", threads, path.c_str());

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(max_seconds));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker, listener, deadline);
  for (auto& t : pool) t.join();
  ::close(listener);
  ::unlink(path.c_str());
  return 0;
}
