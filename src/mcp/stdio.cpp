#include "mcp/stdio.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cerrno>
#include <cstdio>

namespace zelk::mcp {

namespace asio = boost::asio;

void diag(std::string_view text) {
  std::fprintf(stderr, "zelk-mcp: %.*s\n", static_cast<int>(text.size()), text.data());
}

asio::awaitable<void> read_lines(asio::posix::stream_descriptor& in,
                                 std::function<void(std::string_view)> on_line,
                                 std::function<void()> on_overlong) {
  std::string buffer;
  bool skipping = false;  // inside a line longer than max_line: dropped up to its end
  char chunk[65536];
  for (;;) {
    auto [ec, n] =
        co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::size_t scan = buffer.size();
    buffer.append(chunk, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', scan)) != std::string::npos; scan = start) {
      if (skipping) {
        skipping = false;
        on_overlong();
      } else {
        on_line(std::string_view(buffer).substr(start, nl - start));
      }
      start = nl + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > max_line) {
      skipping = true;
      buffer.clear();
    }
    if (ec) break;  // end of input (or a read error, handled alike)
  }
  if (skipping)
    on_overlong();
  else if (!buffer.empty())
    on_line(buffer);  // a last line without its line feed
}

LineWriter::LineWriter(asio::io_context& io, int fd) : io_(io), out_(io, fd) {
  boost::system::error_code ignored;  // (on failure every write simply goes through the loop)
  out_.native_non_blocking(true, ignored);
}

void LineWriter::send(std::string line) {
  if (failed_) return;
  // Taken over whole when nothing waits: an answer line is the size of the broker's result.
  if (queued_.empty())
    queued_.swap(line);
  else
    queued_ += line;
  queued_ += '\n';
  if (!busy_) write_queued();
}

void LineWriter::write_queued() {
  assert(!queued_.empty() && writing_.empty() && !busy_);
  // A line that the pipe takes whole needs no operation on the loop, nor its completion.
  const ssize_t n = ::write(out_.native_handle(), queued_.data(), queued_.size());
  if (n == static_cast<ssize_t>(queued_.size())) {
    queued_.clear();
    return;
  }
  busy_ = true;
  writing_.swap(queued_);
  const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // Reported from the loop, as a failed operation would be.
    asio::post(io_, [this, ec = boost::system::error_code(
                               errno, boost::system::system_category())] { written(ec); });
    return;
  }
  asio::async_write(out_, asio::buffer(writing_) + done,
                    [this](boost::system::error_code ec, std::size_t) { written(ec); });
}

void LineWriter::written(boost::system::error_code ec) {
  writing_.clear();
  busy_ = false;
  if (ec) {
    diag("cannot write to standard output: " + ec.message());
    failed_ = true;
    queued_.clear();
    io_.stop();
    return;
  }
  if (!queued_.empty()) write_queued();
}

}  // namespace zelk::mcp
