// The bridge's transport: newline-delimited messages read from the host's descriptor and answer
// lines written whole to the other, one write at a time; diagnostics on standard error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zelk::mcp {

// A longer input line is dropped unread.
inline constexpr std::size_t max_line = 16 << 20;

// Writes "zelk-mcp: <text>" to standard error.
void diag(std::string_view text);

// Reads `in` until end of input (or a read error, handled alike), calling `on_line` with each
// line as it completes, without its line feed; a last line without one counts too. A line
// longer than max_line is dropped up to its end and `on_overlong` called in its place.
boost::asio::awaitable<void> read_lines(boost::asio::posix::stream_descriptor& in,
                                        std::function<void(std::string_view)> on_line,
                                        std::function<void()> on_overlong);

// The answers to the host: each line goes out whole, one write at a time; what is sent while a
// write is on the way waits for it. A failed write stops the loop and drops every later line.
// The descriptor is made non-blocking: a write is tried at once, and what the pipe does not
// take goes out when it can.
class LineWriter {
 public:
  LineWriter(boost::asio::io_context& io, int fd);

  // Queues `line` and its line feed.
  void send(std::string line);
  bool failed() const { return failed_; }

 private:
  void write_queued();
  void written(boost::system::error_code ec);

  boost::asio::io_context& io_;
  boost::asio::posix::stream_descriptor out_;
  std::string queued_;   // waiting for the write on the way
  std::string writing_;  // on the way
  bool busy_ = false;
  bool failed_ = false;
};

}  // namespace zelk::mcp
