// zelk-loadgen: a keep-alive HTTP/1.1 load generator.
//
// Targets a Unix-domain socket (--unix PATH) or a loopback origin (--url http://127.0.0.1:PORT
// or https://127.0.0.1:PORT with --cafile). Each worker thread owns one io_context and a share
// of the connections; the request bytes are serialised once, answers are framed by
// content-length straight out of a per-connection buffer, latencies go into a fixed log-linear
// histogram, so the steady state allocates nothing per request.
//
// Modes:
//   duration (default): warm-up, then a fixed measuring window; every connection keeps
//       --pipeline requests in flight. Stops by itself at the end of the window.
//   --per-conn K: every connection sends exactly K requests at once (all connections are
//       opened first); reports how many were answered and the wall time. Bounded by --timeout.
//   --startup BINARY: starts BINARY (environment inherited), measures the time until the six
//       service sockets under $ZELK_SOCKET_DIR are connectable, then its VmRSS and thread
//       count after --settle seconds, then stops it.
//
// --watch-pid PID samples /proc/PID/status every 10 ms during a run (peak threads, peak VmRSS,
// VmHWM at the end). --json prints one machine-readable line instead of the human summary.
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  // Exactly one of unix_path and url is set after parse_options, except in start-up mode, which
  // returns before that check.
  std::string unix_path;
  std::string url;  // http://host:port or https://host:port
  std::string cafile;
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::string content_type;
  std::vector<std::string> headers;
  unsigned connections = 1;
  // Lowered to the connection count by parse_options, so no worker is planned without a
  // connection.
  unsigned threads = 1;
  // Also the size of each connection's ring of send times; burst mode uses per_conn in its place.
  unsigned pipeline = 1;
  double duration = 5;
  double warmup = 1;
  unsigned expect_status = 200;
  std::string expect_body;  // substring every answer body must contain
  long per_conn = 0;        // > 0: burst mode
  double timeout = 60;      // burst mode bound
  bool json = false;
  std::string label;
  // 0 means no process is watched.
  pid_t watch_pid = 0;
  std::string startup;  // binary to start and probe
  double settle = 1.0;
};

// Exits with status 2, which keeps usage and set-up failures apart from the 1 that run() returns
// for a run with errors.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "zelk-loadgen: %s\n", message.c_str());
  std::exit(2);
}

void usage() {
  std::fputs(
      "usage: zelk-loadgen (--unix PATH | --url http[s]://127.0.0.1:PORT [--cafile PEM])\n"
      "         [--method M] [--target T] [--body B] [--content-type CT] [--header 'N: V']...\n"
      "         [--connections N] [--threads T] [--pipeline D] [--duration S] [--warmup S]\n"
      "         [--per-conn K --timeout S] [--expect-status 200] [--expect-body SUBSTR]\n"
      "         [--watch-pid PID] [--label L] [--json]\n"
      "       zelk-loadgen --startup BINARY [--settle S] [--json]\n",
      stderr);
}

Options parse_options(int argc, char** argv) {
  Options o;
  // Takes the option's value and moves the caller's index onto it, so that the loop's own ++i then
  // lands on the next option.
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  // The whole text has to be a number: for "12x" strtod stops at the x, *end is not the terminator
  // and the program ends. Negative values are refused here, so the casts to unsigned below don't
  // see them.
  auto number = [&](int& i) -> double {
    std::string v = need(i);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || d < 0) die("not a number: " + v);
    return d;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--unix")
      o.unix_path = need(i);
    else if (a == "--url")
      o.url = need(i);
    else if (a == "--cafile")
      o.cafile = need(i);
    else if (a == "--method")
      o.method = need(i);
    else if (a == "--target")
      o.target = need(i);
    else if (a == "--body")
      o.body = need(i);
    else if (a == "--content-type")
      o.content_type = need(i);
    else if (a == "--header")
      o.headers.push_back(need(i));
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(number(i));
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(number(i));
    else if (a == "--pipeline")
      o.pipeline = static_cast<unsigned>(number(i));
    else if (a == "--duration")
      o.duration = number(i);
    else if (a == "--warmup")
      o.warmup = number(i);
    else if (a == "--expect-status")
      o.expect_status = static_cast<unsigned>(number(i));
    else if (a == "--expect-body")
      o.expect_body = need(i);
    else if (a == "--per-conn")
      o.per_conn = static_cast<long>(number(i));
    else if (a == "--timeout")
      o.timeout = number(i);
    else if (a == "--json")
      o.json = true;
    else if (a == "--label")
      o.label = need(i);
    else if (a == "--watch-pid")
      o.watch_pid = static_cast<pid_t>(number(i));
    else if (a == "--startup")
      o.startup = need(i);
    else if (a == "--settle")
      o.settle = number(i);
    else if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else {
      usage();
      die("unknown option " + std::string(a));
    }
  }
  // Start-up mode opens no load connections, so it skips the target and count checks.
  if (!o.startup.empty()) return o;
  // Equal emptiness means that both were given or neither was.
  if (o.unix_path.empty() == o.url.empty()) die("give exactly one of --unix and --url");
  if (o.connections == 0 || o.threads == 0 || o.pipeline == 0) die("counts must be positive");
  if (o.pipeline > 1024) die("--pipeline is at most 1024");
  // With 8 threads and 3 connections, 3 threads run; the other 5 would have nothing to drive.
  if (o.threads > o.connections) o.threads = o.connections;
  if (o.duration <= 0 && o.per_conn == 0) die("--duration must be positive");
  if (o.duration > 3600 || o.warmup > 3600 || o.timeout > 3600) die("runs are at most an hour");
  if (o.per_conn > 1024) die("--per-conn is at most 1024");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Latency histogram: 64 linear sub-buckets per power of two of nanoseconds (about 1.6 %).

class Histogram {
 public:
  // Constant time and no allocation, so it can run for each answer without disturbing the
  // measurement.
  void add(std::uint64_t ns) {
    ++counts_[index(ns)];
    ++n_;
    max_ = std::max(max_, ns);
  }
  // Adding bucket by bucket is exact, since all histograms share the same fixed bucket limits.
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    max_ = std::max(max_, o.max_);
  }
  std::uint64_t count() const { return n_; }
  std::uint64_t max() const { return max_; }
  // The value below which fraction q of the samples lie (bucket midpoint).
  std::uint64_t quantile(double q) const {
    // Walks the buckets until the running count passes a zero-based rank. With 100 samples and q =
    // 0.5 the rank is 50, so the bucket holding the 51st smallest sample is chosen. An empty
    // histogram gives 0.
    if (n_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n_));
    // q = 1 would give rank n_, one past the last sample.
    if (rank >= n_) rank = n_ - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      // A bucket's midpoint can lie above the largest sample in it; the cap keeps a percentile
      // from exceeding the reported maximum.
      if (seen > rank) return std::min(value(i), max_);
    }
    return max_;
  }

 private:
  static constexpr unsigned kBits = 6;
  static constexpr std::uint64_t kSub = 1u << kBits;
  // Maps a value to its bucket: the highest set bit picks the group of 64, the next six bits the
  // place in it. For 1000 the highest bit is 9, shift is 3, 1000 >> 3 is 125, its low six bits are
  // 61, and the bucket is 4 * 64 + 61 = 317, which covers 1000 to 1007.
  static std::size_t index(std::uint64_t v) {
    // Values below 64 have a bucket each. This branch also keeps 0 away from __builtin_clzll,
    // whose result is undefined for 0.
    if (v < kSub) return static_cast<std::size_t>(v);
    unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(v));
    unsigned shift = msb - kBits;
    return ((shift + 1) << kBits) + static_cast<std::size_t>((v >> shift) & (kSub - 1));
  }
  // Inverse of index(), giving the middle of the bucket. Bucket 317 has shift 3 and low 61, so it
  // starts at (64 + 61) << 3 = 1000 and half its width of 8 is added: 1004. Buckets of width 1 add
  // nothing.
  static std::uint64_t value(std::size_t i) {
    if (i < kSub) return i;
    unsigned shift = static_cast<unsigned>(i >> kBits) - 1;
    std::uint64_t low = i & (kSub - 1);
    return ((kSub + low) << shift) + ((std::uint64_t{1} << shift) >> 1);
  }
  // Large enough for every 64-bit value: the highest bit 63 gives shift 57 and at most index 58 *
  // 64 + 63 = 3775, below the 4096 entries. index() therefore needs no bounds check.
  std::array<std::uint64_t, 64 * kSub> counts_{};
  std::uint64_t n_ = 0;
  std::uint64_t max_ = 0;
};

// Each worker thread fills its own copy, and run() merges them after joining the threads, so the
// counters need no atomics or locks.
struct Stats {
  Histogram latency;            // answers completed inside the measuring window
  std::uint64_t in_window = 0;  // answers completed inside the window
  std::uint64_t answered = 0;   // all answers, warm-up included
  std::uint64_t sent = 0;
  std::uint64_t status_errors = 0;
  std::uint64_t framing_errors = 0;
  std::uint64_t body_errors = 0;
  std::uint64_t io_errors = 0;  // connections that failed or were closed by the peer
  // Stays at the clock's epoch when nothing was answered, so the std::max in merge() lets any real
  // answer time win.
  Clock::time_point last_answer{};

  void merge(const Stats& o) {
    latency.merge(o.latency);
    in_window += o.in_window;
    answered += o.answered;
    sent += o.sent;
    status_errors += o.status_errors;
    framing_errors += o.framing_errors;
    body_errors += o.body_errors;
    io_errors += o.io_errors;
    last_answer = std::max(last_answer, o.last_answer);
  }
};

// ---------------------------------------------------------------------------------------------
// Answer framing

bool iequal_prefix(const char* p, std::size_t n, std::string_view name) {
  // The length test comes first because p points into a receive buffer that has no terminator.
  return n >= name.size() && strncasecmp(p, name.data(), name.size()) == 0;
}

struct Head {
  unsigned status = 0;
  std::size_t content_length = 0;
  bool close = false;
};

// Parses the status line and the framing headers of one answer head (ending in CRLF CRLF).
// False when the answer cannot be framed by content-length.
bool parse_head(const char* p, std::size_t len, Head& h) {
  // The minimum length makes the fixed positions up to p[11] readable. The minor version at p[7]
  // may be any character.
  if (len < 16 || std::memcmp(p, "HTTP/1.", 7) != 0 || p[8] != ' ') return false;
  if (p[9] < '0' || p[9] > '9' || p[10] < '0' || p[10] > '9' || p[11] < '0' || p[11] > '9') {
    return false;
  }
  h.status = static_cast<unsigned>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
  bool have_length = false;
  const char* end = p + len;
  // The caller passes a head that ends in CRLF CRLF, so a newline is certain to be found and the
  // result can be used without a null test.
  const char* line = static_cast<const char*>(std::memchr(p, '\n', len)) + 1;
  while (line < end) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (!eol) break;
    std::size_t n = static_cast<std::size_t>(eol - line);
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    // Lines without a colon, such as the blank one that ends the head, are passed over.
    if (colon) {
      std::size_t name_len = static_cast<std::size_t>(colon - line);
      const char* v = colon + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      // The exact name length together with the prefix comparison makes this a whole-name match,
      // so a longer header that merely begins the same way is not taken for it.
      if (name_len == 14 && iequal_prefix(line, name_len, "content-length")) {
        // A second content-length is refused along with an empty or non-numeric one: two lengths
        // would leave the end of the body ambiguous.
        if (have_length || v >= eol || *v < '0' || *v > '9') return false;
        std::size_t cl = 0;
        while (v < eol && *v >= '0' && *v <= '9')
          cl = cl * 10 + static_cast<std::size_t>(*v++ - '0');
        h.content_length = cl;
        have_length = true;
      } else if (name_len == 17 && iequal_prefix(line, name_len, "transfer-encoding")) {
        // A transfer coding such as chunked marks the end of the body in the body itself, which
        // this length-based reader does not follow.
        return false;
      } else if (name_len == 10 && iequal_prefix(line, name_len, "connection")) {
        // Searches the whole value, in any letter case, so "keep-alive, Close" counts too. The
        // bound i + 5 <= vn keeps the comparison inside the line.
        std::size_t vn = static_cast<std::size_t>(eol - v);
        for (std::size_t i = 0; i + 5 <= vn; ++i) {
          if (strncasecmp(v + i, "close", 5) == 0) h.close = true;
        }
      }
    }
    line = eol + 1;
  }
  // An answer without content-length is refused even if its status allows no body, such as a bare
  // 204.
  return have_length;
}

// ---------------------------------------------------------------------------------------------
// Connections and workers

struct Shared {
  // Set up by run() before the worker threads are created and read-only from then on, which is why
  // the threads share it without a lock.
  const Options* o = nullptr;
  std::string requests;  // the request, repeated `pipeline` times (or per_conn times)
  // Length of one copy inside `requests`; sending k requests means writing the first k *
  // request_len bytes.
  std::size_t request_len = 0;
  // Filled in after the connections are open, so connecting does not eat into the warm-up or the
  // window.
  Clock::time_point start{}, measure_start{}, measure_end{};
};

class Worker;

// Hides the stream type, so that Worker can own Unix, TCP and TLS connections without being a
// template itself.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void start() = 0;
};

// State of one thread. Its connections' handlers run on its io_context, which a single thread
// runs, so nothing in here is locked.
class Worker {
 public:
  // The hint of 1 tells Asio that one thread at a time will run this context.
  explicit Worker(const Shared& shared) : shared(shared), io(1) {}
  const Shared& shared;
  asio::io_context io;
  // Declared after io so that it is destroyed first: the sockets inside the connections need their
  // io_context still alive.
  std::vector<std::unique_ptr<ConnBase>> conns;
  Stats stats;
  // Lowered by connection_gone() when a connection dies, so that the worker does not wait for
  // answers that cannot come.
  std::uint64_t expected = 0;  // burst mode: answers awaited by this worker
  // Connections that have failed or ended; once all have, the event loop is stopped.
  std::size_t dead = 0;

  // In burst mode the last awaited answer stops the loop; in duration mode the timer set in run()
  // does.
  void answered(Clock::time_point now) {
    ++stats.answered;
    stats.last_answer = now;
    if (shared.o->per_conn > 0 && stats.answered >= expected) io.stop();
  }
  // `abandoned`: the requests of the connection that will never be answered now.
  void connection_gone(std::uint64_t abandoned) {
    // Example for a burst with two connections of 100 requests: expected is 200. If one dies after
    // 30 answers, it abandons 70 and expected becomes 130, so the worker stops once the other has
    // delivered its 100. The subtraction is clamped because expected is unsigned and stays 0 in
    // duration mode.
    ++stats.io_errors;
    expected = expected > abandoned ? expected - abandoned : 0;
    if (++dead == conns.size()) io.stop();
    if (shared.o->per_conn > 0 && stats.answered >= expected) io.stop();
  }
};

template <class Stream>
class Conn final : public ConnBase {
 public:
  // The handlers capture `this`, so the object must keep its address and outlive them; the worker
  // holds it through a unique_ptr until the threads have been joined.
  Conn(Worker& w, Stream s)
      : w_(w), s_(std::move(s)), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {
    const Options& o = *w.shared.o;
    // A burst puts its whole quota in flight at once, whatever --pipeline says.
    depth_ = o.per_conn > 0 ? static_cast<std::size_t>(o.per_conn) : o.pipeline;
    // -1 stands for no limit, as in duration mode.
    remaining_ = o.per_conn > 0 ? o.per_conn : -1;
    // One slot per possible request in flight; pump() does not let inflight_ exceed depth_, so the
    // ring cannot overrun.
    sent_.resize(depth_);
  }

  // Reading and writing then go on independently: read() rearms itself, and pump() is called again
  // after each finished write and each batch of answers.
  void start() override {
    pump();
    read();
  }

 private:
  static constexpr std::size_t kInitialBuffer = 16 * 1024;
  static constexpr std::size_t kMaxBuffer = 64 * 1024 * 1024;

  // Tops the requests in flight up to depth_, sending all free slots as one write.
  void pump() {
    // Only one async_write may be under way on a stream, as a second could mix its bytes into the
    // first. Slots freed in the meantime are picked up when the write completes.
    if (writing_ || dead_) return;
    std::size_t k = depth_ - inflight_;
    if (remaining_ >= 0) k = std::min<std::size_t>(k, static_cast<std::size_t>(remaining_));
    if (k == 0) return;
    const auto now = Clock::now();
    // Once the window is over no new requests are sent.
    if (w_.shared.o->per_conn == 0 && now >= w_.shared.measure_end) return;
    // The k requests share one send time, taken before the write, so latency includes time spent
    // waiting to be written. With depth 4, head 3 and 2 in flight, slots 3 and 0 are taken and the
    // next request uses (3 + 2) % 4 = 1.
    for (std::size_t i = 0; i < k; ++i) sent_[(head_ + inflight_ + i) % depth_] = now;
    inflight_ += k;
    if (remaining_ >= 0) remaining_ -= static_cast<long>(k);
    w_.stats.sent += k;
    writing_ = true;
    // k is at most depth_, the number of copies in the shared text, so the write stays inside it.
    // The text is not copied and must outlive the write; it belongs to run().
    asio::async_write(s_, asio::buffer(w_.shared.requests.data(), k * w_.shared.request_len),
                      [this](const boost::system::error_code& ec, std::size_t) {
                        writing_ = false;
                        if (ec) return fail();
                        // Answers may have arrived during the write, when pump() had to return
                        // without sending.
                        pump();
                      });
  }

  void read() {
    if (dead_) return;
    // Makes room before reading, because a read into an empty buffer completes at once without
    // data. Answered bytes at the front are reclaimed first; the buffer is enlarged only when the
    // unread data fills it from the start.
    if (end_ == cap_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (cap_ < kMaxBuffer) {
        grow(cap_ * 2);
      } else {
        ++w_.stats.framing_errors;
        return fail();
      }
    }
    s_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                       [this](const boost::system::error_code& ec, std::size_t n) {
                         // Also reached at end of stream and when fail() has closed the socket; in
                         // the latter case fail() returns without counting again.
                         if (ec) return fail();
                         end_ += n;
                         if (consume()) read();
                       });
  }

  // Takes every complete answer off the buffer. False when the connection is finished.
  bool consume() {
    const Options& o = *w_.shared.o;
    // One arrival time serves all answers taken off in this call, since they were already in the
    // buffer together.
    const auto now = Clock::now();
    // Membership goes by the time of the answer, so a request sent during warm-up and answered
    // inside the window counts. A burst has no warm-up and counts everything.
    const bool in_window =
        o.per_conn > 0 || (now >= w_.shared.measure_start && now < w_.shared.measure_end);
    while (end_ > begin_) {
      const char* p = buf_.get() + begin_;
      std::size_t avail = end_ - begin_;
      const void* crlf = memmem(p, avail, "\r\n\r\n", 4);
      if (!crlf) {
        // A head still without its blank line after 256 KiB is given up, rather than buffered
        // further.
        if (avail > 256 * 1024) {
          ++w_.stats.framing_errors;
          fail();
          return false;
        }
        break;
      }
      std::size_t head_len = static_cast<std::size_t>(static_cast<const char*>(crlf) - p) + 4;
      Head h;
      // An answer that no request is waiting for is a framing error too; taking it would read a
      // stale send time and wrap the unsigned inflight_ below zero.
      if (!parse_head(p, head_len, h) || inflight_ == 0) {
        ++w_.stats.framing_errors;
        fail();
        return false;
      }
      if (avail < head_len + h.content_length) {
        const std::size_t whole = head_len + h.content_length;
        // A body larger than the buffer gets its exact size in one step. A 120-byte head with a
        // 1,000,000-byte body grows the initial 16,384 bytes to 1,000,120. The partial answer is
        // moved to the front first, since only there does `whole` bytes suffice for it.
        if (whole > cap_ && whole <= kMaxBuffer) {
          std::memmove(buf_.get(), p, avail);
          begin_ = 0;
          end_ = avail;
          grow(whole);
        }
        break;
      }
      // A wrong status or body is counted, but the answer still enters the latencies and the
      // connection goes on, as the framing is intact.
      if (h.status != o.expect_status) ++w_.stats.status_errors;
      if (!o.expect_body.empty() &&
          !memmem(p + head_len, h.content_length, o.expect_body.data(), o.expect_body.size())) {
        ++w_.stats.body_errors;
      }
      if (in_window) {
        // HTTP/1.1 answers come in the order of their requests, so the slot at head_ belongs to
        // this one.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_[head_]).count();
        w_.stats.latency.add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
        ++w_.stats.in_window;
      }
      // The slot is released before the calls below, so that fail() does not report this answered
      // request as abandoned.
      head_ = (head_ + 1) % depth_;
      --inflight_;
      begin_ += head_len + h.content_length;
      // May stop the event loop, but that does not interrupt a running handler: answers already in
      // the buffer are still counted.
      w_.answered(now);
      // The server will answer nothing more here. No reconnect is made, and the ending counts as a
      // connection error.
      if (h.close) {
        fail();
        return false;
      }
    }
    // An emptied buffer starts over at the front, which spares read() a move later.
    if (begin_ == end_) begin_ = end_ = 0;
    // Refilling after the loop rather than per answer lets all the slots just freed go out in a
    // single write.
    pump();
    return true;
  }

  // Uninitialised, so that untouched capacity costs no memory.
  void grow(std::size_t n) {
    // Copies from offset 0, answered prefix included, so begin_ and end_ stay valid. The new size
    // must be at least end_.
    std::unique_ptr<char[]> bigger(new char[n]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = n;
  }

  // The pending read and write can both report the same broken connection; dead_ makes the second
  // call do nothing, so it is counted once.
  void fail() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    // Reaches the socket under a TLS stream as well, and closes it without a TLS shutdown. Closing
    // makes pending operations complete with an error.
    s_.lowest_layer().close(ignored);
    // Abandoned are the requests in flight plus those of a burst not yet sent; the -1 of duration
    // mode is raised to 0.
    w_.connection_gone(inflight_ + static_cast<std::uint64_t>(std::max<long>(remaining_, 0)));
  }

  Worker& w_;
  Stream s_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  // The bytes received but not yet consumed are those from begin_ up to end_.
  std::size_t begin_ = 0, end_ = 0;
  std::vector<Clock::time_point> sent_;  // ring of send times of the answers awaited
  // head_ is the slot of the oldest request in flight, the next one to be answered.
  std::size_t depth_ = 1, head_ = 0, inflight_ = 0;
  long remaining_ = -1;
  bool writing_ = false;
  bool dead_ = false;
};

// ---------------------------------------------------------------------------------------------
// Target kinds

struct Target {
  enum class Kind { Unix, Tcp, Tls } kind = Kind::Unix;
  std::string host = "localhost";
  std::uint16_t port = 0;
};

Target parse_target(const Options& o) {
  Target t;
  // For a Unix socket the default host and port stay as they are; neither is used to connect.
  if (!o.unix_path.empty()) return t;
  std::string_view url = o.url;
  if (url.starts_with("http://")) {
    t.kind = Target::Kind::Tcp;
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.kind = Target::Kind::Tls;
    url.remove_prefix(8);
  } else {
    die("--url must start with http:// or https://");
  }
  // Any path in the URL is dropped; the request path comes from --target.
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  // Searching from the end splits "[::1]:8080" at the port and not inside the address.
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) die("--url needs an explicit port");
  t.host = std::string(url.substr(0, colon));
  t.port = static_cast<std::uint16_t>(std::atoi(std::string(url.substr(colon + 1)).c_str()));
  if (t.host != "127.0.0.1" && t.host != "localhost" && t.host != "::1" && t.host != "[::1]") {
    die("only loopback origins are allowed");
  }
  return t;
}

std::string build_request(const Options& o, const Target& t) {
  std::string r = o.method + " " + o.target + " HTTP/1.1\r\n";
  r += "host: " +
       (t.kind == Target::Kind::Unix ? std::string("localhost")
                                     : t.host + ":" + std::to_string(t.port)) +
       "\r\n";
  for (const auto& h : o.headers) r += h + "\r\n";
  if (!o.content_type.empty()) r += "content-type: " + o.content_type + "\r\n";
  // POST and PUT announce even an empty body, as content-length: 0, so that the server knows there
  // is none to wait for.
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
    r += "content-length: " + std::to_string(o.body.size()) + "\r\n";
  }
  r += "\r\n" + o.body;
  return r;
}

// Opens one connection, blocking, on the given context; an empty result is counted by run() as a
// failed connect and does not end the run.
template <class Stream>
using Connector = std::function<std::optional<Stream>(asio::io_context&)>;

// ---------------------------------------------------------------------------------------------
// /proc sampling

struct ProcPeak {
  // Stays -1 when no process is watched or its CPU time could not be read.
  double cpu_ms = -1;  // user + system CPU time of the watched process during the run
  long threads_peak = 0;
  long rss_peak_kb = 0;
  long hwm_kb = 0;
};

// Fields whose line is missing are left untouched, so callers set them beforehand. True means that
// the file could be opened, not that all three were found.
bool read_status(pid_t pid, long& threads, long& rss_kb, long& hwm_kb) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0)
      threads = std::atol(line + 8);
    else if (std::strncmp(line, "VmRSS:", 6) == 0)
      rss_kb = std::atol(line + 6);
    else if (std::strncmp(line, "VmHWM:", 6) == 0)
      hwm_kb = std::atol(line + 6);
  }
  std::fclose(f);
  return true;
}

// User plus system CPU time of a process, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  // fread adds no terminator, and strrchr and sscanf need one; the read above leaves a byte for
  // it.
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');  // the command name may hold spaces
  if (!p) return -1;
  long utime = -1, stime = -1;
  // Fields after the name: state is the 3rd field of the line, utime the 14th, stime the 15th.
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) !=
      2) {
    return -1;
  }
  return utime + stime;
}

// Samples on its own thread. peak_ has no lock: the thread alone writes it while running, and
// stop() touches it after the join.
class Watcher {
 public:
  explicit Watcher(pid_t pid) : pid_(pid) {
    if (pid_ > 0) {
      // The baseline is read before sampling begins, so only CPU time spent from here on is
      // reported.
      cpu0_ = cpu_ticks(pid_);
      thread_ = std::thread([this] { loop(); });
    }
  }
  // Covers leaving scope without stop(): destroying a std::thread that is still joinable
  // terminates the program.
  ~Watcher() { stop(); }
  // Can be called repeatedly: after the first call the thread is no longer joinable and the stored
  // result is returned. Without a watched process there is no thread, and the defaults come back.
  ProcPeak stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      // A last sample catches growth since the thread's final round. If the process is already
      // gone, the earlier peaks stand.
      sample();
      long cpu1 = cpu_ticks(pid_);
      if (cpu0_ >= 0 && cpu1 >= 0) {
        // Converts clock ticks to milliseconds: at 100 ticks per second, 250 ticks are 2500 ms.
        peak_.cpu_ms = static_cast<double>(cpu1 - cpu0_) * 1000.0 /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
    return peak_;
  }

 private:
  void sample() {
    long threads = 0, rss = 0, hwm = 0;
    if (!read_status(pid_, threads, rss, hwm)) return;
    peak_.threads_peak = std::max(peak_.threads_peak, threads);
    peak_.rss_peak_kb = std::max(peak_.rss_peak_kb, rss);
    peak_.hwm_kb = std::max(peak_.hwm_kb, hwm);
  }
  void loop() {
    while (!done_) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid_;
  long cpu0_ = -1;
  std::atomic<bool> done_{false};
  ProcPeak peak_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Running

double us(std::uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

// Runs in phases: open every connection on this thread, fix the time window, let the workers run
// it, join them, then merge and print. Returns 0 only when there were no errors, no failed
// connects and, in burst mode, nothing left unanswered.
template <class Stream>
int run(const Options& o, const Target& t, Connector<Stream> connect) {
  Shared shared;
  shared.o = &o;
  std::string one = build_request(o, t);
  shared.request_len = one.size();
  // Must match the depth each Conn computes for itself, since pump() writes up to that many
  // copies.
  std::size_t copies = o.per_conn > 0 ? static_cast<std::size_t>(o.per_conn) : o.pipeline;
  shared.requests.reserve(one.size() * copies);
  for (std::size_t i = 0; i < copies; ++i) shared.requests += one;

  std::vector<std::unique_ptr<Worker>> workers;
  // Held by pointer because connections keep references to their worker and an io_context cannot
  // be moved.
  for (unsigned i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(shared));

  // Started before connecting, so the watched process's cost of accepting connections is included.
  Watcher watcher(o.watch_pid);
  // Open every connection before any request is sent.
  const auto connect_start = Clock::now();
  std::size_t failed_connects = 0;
  for (unsigned c = 0; c < o.connections; ++c) {
    // Deals the connections out in turn: 10 over 4 threads gives 3, 3, 2 and 2.
    Worker& w = *workers[c % o.threads];
    std::optional<Stream> s = connect(w.io);
    if (!s) {
      ++failed_connects;
      continue;
    }
    w.conns.push_back(std::make_unique<Conn<Stream>>(w, std::move(*s)));
    // Counts opened connections only, so a failed connect does not keep a burst waiting until its
    // timeout.
    if (o.per_conn > 0) w.expected += static_cast<std::uint64_t>(o.per_conn);
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
  if (failed_connects == o.connections) die("no connection could be opened");

  shared.start = Clock::now();
  auto dur = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  if (o.per_conn > 0) {
    // For a burst the window is merely the time limit; the run normally ends earlier, with the
    // last answer.
    shared.measure_start = shared.start;
    shared.measure_end = shared.start + dur(o.timeout);
  } else {
    shared.measure_start = shared.start + dur(o.warmup);
    shared.measure_end = shared.measure_start + dur(o.duration);
  }

  std::vector<std::thread> threads;
  // Holds every thread until all have been created, so that the load starts everywhere at about
  // the same moment.
  std::latch ready(static_cast<std::ptrdiff_t>(o.threads));
  for (auto& wp : workers) {
    threads.emplace_back([&shared, &ready, w = wp.get()] {
      // Ends the loop at the end of the window, or at a burst's timeout, even if answers are
      // outstanding.
      asio::steady_timer stop(w->io, shared.measure_end);
      stop.async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->io.stop();
      });
      ready.arrive_and_wait();
      for (auto& c : w->conns) c->start();
      // With nothing to wait for, the timer alone would keep io.run() going until measure_end.
      if (w->conns.empty() || (shared.o->per_conn > 0 && w->expected == 0)) return;
      w->io.run();
    });
  }
  // The joins are what make the workers' statistics readable from this thread.
  for (auto& th : threads) th.join();
  const auto finished = Clock::now();
  ProcPeak peak = watcher.stop();

  Stats total;
  for (auto& w : workers) total.merge(w->stats);
  // A framing error appears twice in this sum, since it also ends the connection and so raises
  // io_errors.
  const std::uint64_t errors =
      total.status_errors + total.framing_errors + total.body_errors + total.io_errors;

  double window_s;
  std::uint64_t unanswered = 0;
  double wall_s = std::chrono::duration<double>(finished - shared.start).count();
  if (o.per_conn > 0) {
    // Counts the connections asked for, so the requests of those that failed to open are reported
    // as unanswered.
    std::uint64_t want = static_cast<std::uint64_t>(o.per_conn) * o.connections;
    unanswered = want > total.answered ? want - total.answered : 0;
    if (total.answered > 0) {
      // Measured to the last answer rather than to the end of the threads, so a burst that ran
      // into its timeout does not have the idle wait added.
      wall_s = std::chrono::duration<double>(total.last_answer - shared.start).count();
    }
    window_s = wall_s;
  } else {
    // Uses the configured length: 50,000 answers inside a 5 s window are 10,000 per second,
    // however long the threads took to finish.
    window_s = o.duration;
  }
  const double rps = window_s > 0 ? static_cast<double>(total.in_window) / window_s : 0;
  const Histogram& h = total.latency;

  if (o.json) {
    std::printf(
        "{\"label\":\"%s\",\"mode\":\"%s\",\"connections\":%u,\"threads\":%u,\"pipeline\":%u,"
        "\"duration_s\":%.3f,\"connect_s\":%.3f,\"failed_connects\":%zu,\"rps\":%.1f,"
        "\"answers\":%" PRIu64 ",\"sent\":%" PRIu64 ",\"in_window\":%" PRIu64
        ",\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
        "\"errors\":%" PRIu64 ",\"status_errors\":%" PRIu64 ",\"framing_errors\":%" PRIu64
        ",\"body_errors\":%" PRIu64 ",\"io_errors\":%" PRIu64 ",\"unanswered\":%" PRIu64
        ",\"wall_s\":%.3f,\"cpu_ms\":%.0f,\"threads_peak\":%ld,\"rss_peak_kb\":%ld,\"hwm_kb\":%ld}"
        "\n",
        o.label.c_str(), o.per_conn > 0 ? "burst" : "duration", o.connections, o.threads,
        o.pipeline, window_s, connect_s, failed_connects, rps, total.answered, total.sent,
        total.in_window, us(h.quantile(0.5)), us(h.quantile(0.9)), us(h.quantile(0.99)),
        us(h.max()), errors, total.status_errors, total.framing_errors, total.body_errors,
        total.io_errors, unanswered, wall_s, peak.cpu_ms, peak.threads_peak, peak.rss_peak_kb,
        peak.hwm_kb);
  } else {
    std::printf("%s%s%u connections, %u threads, pipeline %u\n", o.label.c_str(),
                o.label.empty() ? "" : ": ", o.connections, o.threads, o.pipeline);
    if (o.per_conn > 0) {
      std::printf("  burst        %ld per connection, %" PRIu64 " answered, %" PRIu64
                  " unanswered, wall %.3f s (connect %.3f s)\n",
                  o.per_conn, total.answered, unanswered, wall_s, connect_s);
    } else {
      std::printf("  window       %.1f s after %.1f s warm-up (connect %.3f s)\n", o.duration,
                  o.warmup, connect_s);
    }
    std::printf("  requests/s   %.1f  (%" PRIu64 " answers in window, %" PRIu64 " in all)\n", rps,
                total.in_window, total.answered);
    std::printf("  latency us   p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", us(h.quantile(0.5)),
                us(h.quantile(0.9)), us(h.quantile(0.99)), us(h.max()));
    std::printf("  errors       %" PRIu64 " (status %" PRIu64 ", framing %" PRIu64 ", body %" PRIu64
                ", connection %" PRIu64 "), failed connects %zu\n",
                errors, total.status_errors, total.framing_errors, total.body_errors,
                total.io_errors, failed_connects);
    if (o.watch_pid > 0) {
      std::printf(
          "  watched pid  CPU %.0f ms (%.1f us per answer), threads peak %ld, VmRSS peak "
          "%ld kB, VmHWM %ld kB\n",
          peak.cpu_ms,
          total.answered ? peak.cpu_ms * 1000.0 / static_cast<double>(total.answered) : 0.0,
          peak.threads_peak, peak.rss_peak_kb, peak.hwm_kb);
    }
  }
  std::fflush(stdout);
  // Sockets and pending operations are torn down with the workers; nothing outlives main.
  return errors == 0 && unanswered == 0 && failed_connects == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Start-up probe

bool connectable(const std::string& path) {
  // Makes a real connection because the socket file exists from bind() on, while connecting
  // succeeds only once the server listens.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that leaves no room for the terminator cannot be connected to, so it reads as not
  // ready.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int startup_probe(const Options& o) {
  const char* dir = std::getenv("ZELK_SOCKET_DIR");
  if (!dir || !*dir) die("--startup needs ZELK_SOCKET_DIR");
  std::vector<std::string> paths;
  for (const char* name : {"serpapi", "serper", "exa", "scraperapi", "scrapfly", "ping"}) {
    paths.push_back(std::string(dir) + "/zelk_broker_" + name + "/rpc.sock");
  }
  for (const auto& p : paths) ::unlink(p.c_str());  // no stale file may look ready

  // Taken before the fork, so creating the process and loading the binary are part of the measured
  // time.
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::execl(o.startup.c_str(), o.startup.c_str(), static_cast<char*>(nullptr));
    // Ends a child whose exec failed without running exit handlers or flushing output buffers
    // inherited from the parent. The parent notices the exit in its polling loop.
    std::_Exit(127);
  }
  std::vector<bool> ready(paths.size(), false);
  std::size_t ready_count = 0;
  // Stays -1 if the sockets are not all ready within the 10 s limit; memory and threads are then
  // not sampled and the result is 1.
  double ready_ms = -1;
  const auto limit = t0 + std::chrono::seconds(10);
  while (Clock::now() < limit) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // A socket that has accepted once is not probed again, which limits the connections the
      // probe itself causes.
      if (!ready[i] && connectable(paths[i])) {
        ready[i] = true;
        ++ready_count;
      }
    }
    if (ready_count == paths.size()) {
      ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    int status;
    // The child has been reaped by this call, so there is nothing left to stop before giving up.
    if (::waitpid(pid, &status, WNOHANG) == pid) die("the server exited during start-up");
    // This pause, plus the time of one round of probes, bounds how finely the start-up time is
    // resolved.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  long threads = 0, rss = 0, hwm = 0;
  if (ready_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    read_status(pid, threads, rss, hwm);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  bool reaped = false;
  // Gives the server about 3 s to stop by itself, 300 rounds of 10 ms.
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught or ignored, so the blocking wait after it collects the child and
  // leaves no zombie.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (o.json) {
    std::printf("{\"ready_ms\":%.2f,\"rss_kb\":%ld,\"threads\":%ld,\"hwm_kb\":%ld}\n", ready_ms,
                rss, threads, hwm);
  } else {
    std::printf(
        "all six sockets connectable after %.2f ms; after %.1f s: VmRSS %ld kB, "
        "threads %ld, VmHWM %ld kB\n",
        ready_ms, o.settle, rss, threads, hwm);
  }
  return ready_ms >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Must outlive the run: the workers reach the options through a pointer in Shared.
  const Options o = parse_options(argc, argv);
  if (!o.startup.empty()) return startup_probe(o);
  const Target t = parse_target(o);

  switch (t.kind) {
    case Target::Kind::Unix: {
      unix_stream::endpoint ep(o.unix_path);
      return run<unix_stream::socket>(
          o, t, [ep](asio::io_context& io) -> std::optional<unix_stream::socket> {
            unix_stream::socket s(io);
            boost::system::error_code ec;
            s.connect(ep, ec);
            if (ec) {
              std::fprintf(stderr, "zelk-loadgen: connect: %s\n", ec.message().c_str());
              return std::nullopt;
            }
            return s;
          });
    }
    case Target::Kind::Tcp:
    case Target::Kind::Tls: {
      boost::system::error_code ec;
      // make_address accepts numeric addresses only and resolves no names, so localhost is
      // replaced by hand; "[::1]" loses its brackets for the same reason.
      std::string host = t.host == "localhost" ? "127.0.0.1" : t.host;
      if (host.front() == '[') host = host.substr(1, host.size() - 2);
      tcp::endpoint ep(asio::ip::make_address(host, ec), t.port);
      if (ec) die("bad host " + t.host);
      auto open = [ep](asio::io_context& io) -> std::optional<tcp::socket> {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (ec) {
          std::fprintf(stderr, "zelk-loadgen: connect: %s\n", ec.message().c_str());
          return std::nullopt;
        }
        // Turns off Nagle's algorithm, which could hold back small requests until earlier data is
        // acknowledged and so distort the latencies. A failure to set it is ignored.
        s.set_option(tcp::no_delay(true), ec);
        return s;
      };
      if (t.kind == Target::Kind::Tcp) return run<tcp::socket>(o, t, open);
      // Shared because the connector below is stored in a std::function, which needs a copyable
      // callable, and an SSL context cannot be copied.
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      if (o.cafile.empty()) die("https needs --cafile");
      ctx->load_verify_file(o.cafile, ec);
      if (ec) die("cannot load " + o.cafile + ": " + ec.message());
      ctx->set_verify_mode(asio::ssl::verify_peer);
      using TlsStream = asio::ssl::stream<tcp::socket>;
      return run<TlsStream>(
          o, t, [open, ctx, host](asio::io_context& io) -> std::optional<TlsStream> {
            auto s = open(io);
            if (!s) return std::nullopt;
            TlsStream tls(std::move(*s), *ctx);
            tls.set_verify_callback(asio::ssl::host_name_verification(host));
            boost::system::error_code ec;
            // Done while connecting, so its cost shows in connect_s and not in the request
            // latencies.
            tls.handshake(asio::ssl::stream_base::client, ec);
            if (ec) {
              std::fprintf(stderr, "zelk-loadgen: TLS handshake: %s\n", ec.message().c_str());
              return std::nullopt;
            }
            return tls;
          });
    }
  }
  return 2;
}
