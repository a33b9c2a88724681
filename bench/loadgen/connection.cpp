/*
 * Drives one connection as two interleaved asynchronous chains: pump writes requests while slots
 * are free, and read fills a buffer from which consume takes whole answers before calling pump
 * again. Send times sit in a ring filled at the back by pump and emptied at the front by consume,
 * which relies on answers coming in request order. Both chains run on the owning worker's single
 * thread, so they share state without locks. I/O and framing failures from either chain end in
 * fail.
 */
#include "connection.hpp"

#include <strings.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstring>
#include <string_view>
#include <utility>

namespace zelk::loadgen {

namespace {

// ---------------------------------------------------------------------------------------------
// Answer framing

bool iequal_prefix(const char* p, std::size_t n, std::string_view name) {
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
  // The shortest head accepted is 16 bytes: 8 for the version, a space, 3 status digits and CRLF
  // CRLF. That makes the fixed offsets up to p[11] valid.
  if (len < 16 || std::memcmp(p, "HTTP/1.", 7) != 0 || p[8] != ' ') return false;
  if (p[9] < '0' || p[9] > '9' || p[10] < '0' || p[10] > '9' || p[11] < '0' || p[11] > '9') {
    return false;
  }
  h.status = static_cast<unsigned>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
  bool have_length = false;
  const char* end = p + len;
  const char* line = static_cast<const char*>(std::memchr(p, '\n', len)) + 1;
  while (line < end) {
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (!eol) break;
    std::size_t n = static_cast<std::size_t>(eol - line);
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    if (colon) {
      std::size_t name_len = static_cast<std::size_t>(colon - line);
      const char* v = colon + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      if (name_len == 14 && iequal_prefix(line, name_len, "content-length")) {
        // A repeated content-length is refused even when both values agree. Reading stops at the
        // first non-digit, normally the CR before eol.
        if (have_length || v >= eol || *v < '0' || *v > '9') return false;
        std::size_t cl = 0;
        while (v < eol && *v >= '0' && *v <= '9')
          cl = cl * 10 + static_cast<std::size_t>(*v++ - '0');
        h.content_length = cl;
        have_length = true;
      } else if (name_len == 17 && iequal_prefix(line, name_len, "transfer-encoding")) {
        return false;
      } else if (name_len == 10 && iequal_prefix(line, name_len, "connection")) {
        std::size_t vn = static_cast<std::size_t>(eol - v);
        // Looks for the word at any position, so "keep-alive, close" counts too. Writing i + 5 <=
        // vn avoids the unsigned wrap of vn - 5 on short values.
        for (std::size_t i = 0; i + 5 <= vn; ++i) {
          if (strncasecmp(v + i, "close", 5) == 0) h.close = true;
        }
      }
    }
    line = eol + 1;
  }
  return have_length;
}

// ---------------------------------------------------------------------------------------------
// Connections

template <class Stream>
class Conn final : public ConnBase {
 public:
  // In burst mode the ring holds every request of the connection: with per_conn 3, the first pump
  // sends all 3 and leaves remaining_ at 0. depth_ must not be 0, as ring positions are taken
  // modulo it.
  Conn(Worker& w, Stream s)
      : w_(w), s_(std::move(s)), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {
    const Options& o = *w.shared.o;
    depth_ = o.per_conn > 0 ? static_cast<std::size_t>(o.per_conn) : o.pipeline;
    remaining_ = o.per_conn > 0 ? o.per_conn : -1;
    sent_.resize(depth_);
  }

  void start() override {
    pump();
    read();
  }

 private:
  static constexpr std::size_t kInitialBuffer = 16 * 1024;
  static constexpr std::size_t kMaxBuffer = 64 * 1024 * 1024;

  // Fills the free slots with a single write. With depth_ 4, head_ 3 and inflight_ 2, slots 3 and
  // 0 are taken and k is 2, so the new send times go to slots 1 and 2. k is at most depth_, which
  // is also the number of copies in shared.requests, so the write stays inside that string.
  void pump() {
    // A stream allows one async_write at a time; slots freed meanwhile wait for the completion
    // handler, which pumps again.
    if (writing_ || dead_) return;
    std::size_t k = depth_ - inflight_;
    if (remaining_ >= 0) k = std::min<std::size_t>(k, static_cast<std::size_t>(remaining_));
    if (k == 0) return;
    const auto now = Clock::now();
    if (w_.shared.o->per_conn == 0 && now >= w_.shared.measure_end) return;
    for (std::size_t i = 0; i < k; ++i) sent_[(head_ + inflight_ + i) % depth_] = now;
    inflight_ += k;
    if (remaining_ >= 0) remaining_ -= static_cast<long>(k);
    w_.stats.sent += k;
    writing_ = true;
    asio::async_write(s_, asio::buffer(w_.shared.requests.data(), k * w_.shared.request_len),
                      [this](const boost::system::error_code& ec, std::size_t) {
                        writing_ = false;
                        if (ec) return fail();
                        pump();
                      });
  }

  void read() {
    if (dead_) return;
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
                         if (ec) return fail();
                         end_ += n;
                         if (consume()) read();
                       });
  }

  // Takes every complete answer off the buffer. False when the connection is finished.
  bool consume() {
    const Options& o = *w_.shared.o;
    const auto now = Clock::now();
    const bool in_window =
        o.per_conn > 0 || (now >= w_.shared.measure_start && now < w_.shared.measure_end);
    while (end_ > begin_) {
      const char* p = buf_.get() + begin_;
      std::size_t avail = end_ - begin_;
      const void* crlf = memmem(p, avail, "\r\n\r\n", 4);
      if (!crlf) {
        if (avail > 256 * 1024) {
          ++w_.stats.framing_errors;
          fail();
          return false;
        }
        break;
      }
      std::size_t head_len = static_cast<std::size_t>(static_cast<const char*>(crlf) - p) + 4;
      Head h;
      if (!parse_head(p, head_len, h) || inflight_ == 0) {
        ++w_.stats.framing_errors;
        fail();
        return false;
      }
      if (avail < head_len + h.content_length) {
        // The full size is known now, so one growth is enough: a 100-byte head with content-length
        // 100000 takes a 16384-byte buffer straight to 100100. The partial answer moves to the
        // front first, since grow copies the leading end_ bytes.
        const std::size_t whole = head_len + h.content_length;
        if (whole > cap_ && whole <= kMaxBuffer) {
          std::memmove(buf_.get(), p, avail);
          begin_ = 0;
          end_ = avail;
          grow(whole);
        }
        break;
      }
      if (h.status != o.expect_status) ++w_.stats.status_errors;
      if (!o.expect_body.empty() &&
          !memmem(p + head_len, h.content_length, o.expect_body.data(), o.expect_body.size())) {
        ++w_.stats.body_errors;
      }
      if (in_window) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_[head_]).count();
        w_.stats.latency.add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
        ++w_.stats.in_window;
      }
      // The slot is released before a close is handled, so that fail does not count this answered
      // request among the abandoned ones.
      head_ = (head_ + 1) % depth_;
      --inflight_;
      begin_ += head_len + h.content_length;
      w_.answered(now);
      if (h.close) {
        fail();
        return false;
      }
    }
    if (begin_ == end_) begin_ = end_ = 0;
    pump();
    return true;
  }

  // Uninitialised, so that untouched capacity costs no memory.
  void grow(std::size_t n) {
    std::unique_ptr<char[]> bigger(new char[n]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = n;
  }

  void fail() {
    // Closing the socket makes a still pending read or write complete with an error and come back
    // here; the flag keeps the worker from counting the connection twice.
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    s_.lowest_layer().close(ignored);
    // A burst connection of 10 that has 4 answers gives up 6. In duration mode remaining_ is -1
    // and adds nothing.
    w_.connection_gone(inflight_ + static_cast<std::uint64_t>(std::max<long>(remaining_, 0)));
  }

  Worker& w_;
  Stream s_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<Clock::time_point> sent_;  // ring of send times of the answers awaited
  std::size_t depth_ = 1, head_ = 0, inflight_ = 0;
  long remaining_ = -1;
  bool writing_ = false;
  bool dead_ = false;
};

}  // namespace

template <class Stream>
std::unique_ptr<ConnBase> make_connection(Worker& w, Stream s) {
  return std::make_unique<Conn<Stream>>(w, std::move(s));
}

// The template body is visible only in this translation unit, so a further stream type needs its
// own line here or its callers fail to link.
template std::unique_ptr<ConnBase> make_connection(Worker&, asio::local::stream_protocol::socket);
template std::unique_ptr<ConnBase> make_connection(Worker&, asio::ip::tcp::socket);
template std::unique_ptr<ConnBase> make_connection(Worker&,
                                                   asio::ssl::stream<asio::ip::tcp::socket>);

}  // namespace zelk::loadgen
