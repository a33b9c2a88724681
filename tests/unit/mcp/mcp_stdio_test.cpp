// zelk-mcp's transport on its own, over pipes: lines cut across reads, the last line without its
// line feed, lines over the limit dropped and reported once each, answers written whole and in
// order while earlier ones are still on the way, and a closed output ending the loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/stdio.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::mcp::max_line;

struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Writes `pieces` one write each, with a pause between them so that each is read apart, then
// closes the pipe's write end.
void write_pieces(Pipe& pipe, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    while (!rest.empty()) {
      ssize_t n = ::write(pipe.fds[1], rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(5ms);
  }
  pipe.close_write();
}

// What read_lines reports for `pieces` written in turn: each line, "<overlong>" for a dropped one.
std::vector<std::string> lines_read(const std::vector<std::string>& pieces) {
  Pipe pipe;
  asio::io_context io;
  asio::posix::stream_descriptor in(io, ::dup(pipe.fds[0]));
  pipe.close_read();
  std::vector<std::string> seen;
  asio::co_spawn(io,
                 zelk::mcp::read_lines(
                     in, [&](std::string_view line) { seen.emplace_back(line); },
                     [&] { seen.emplace_back("<overlong>"); }),
                 asio::detached);
  std::thread writer(write_pieces, std::ref(pipe), std::cref(pieces));
  io.run();
  writer.join();
  return seen;
}

TEST(McpFraming, ReadsLinesAcrossReadsAndAtEndOfInput) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::string longest(max_line, 'x');
  const std::string too_long(2 * max_line, 'y');
  const std::vector<Case> cases = {
      {"lines in one read and cut across reads", {"a\nb", "c\n\nd\r\n"}, {"a", "bc", "", "d\r"}},
      {"a last line without its line feed", {"a\n", "last"}, {"a", "last"}},
      {"nothing at all", {}, {}},
      {"a line of the longest length", {longest + "\nok\n"}, {longest, "ok"}},
      {"a line over the limit, then more",
       {"a\n" + too_long, "z\nok\n"},
       {"a", "<overlong>", "ok"}},
      {"two over the limit", {too_long + "\n" + too_long + "\n"}, {"<overlong>", "<overlong>"}},
      {"a line over the limit at end of input", {too_long}, {"<overlong>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lines_read(c.pieces), c.lines);
  }
}

TEST(McpFraming, WritesLinesWholeAndInOrder) {
  Pipe pipe;
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipe.fds[0], chunk, sizeof chunk)) > 0;)
      got.append(chunk, static_cast<std::size_t>(n));
  });
  std::string expected;
  {
    asio::io_context io;
    zelk::mcp::LineWriter out(io, ::dup(pipe.fds[1]));
    pipe.close_write();
    // Each line is larger than a pipe's buffer, so later ones are sent while one is on the way.
    for (char c = 'a'; c <= 'h'; ++c) {
      std::string line(200000, c);
      expected += line + "\n";
      out.send(std::move(line));
    }
    io.run();
    EXPECT_FALSE(out.failed());
  }  // the writer's descriptor closes here: the reader sees end of output
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "lines lost, cut or reordered";
}

TEST(McpFraming, AClosedOutputStopsTheLoopAndDropsLaterLines) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.close_read();
  asio::io_context io;
  zelk::mcp::LineWriter out(io, ::dup(pipe.fds[1]));
  out.send("lost");
  io.run_for(30s);
  EXPECT_TRUE(out.failed());
  EXPECT_TRUE(io.stopped()) << "the loop went on after the output failed";
  // Nothing more is written once the output failed: no write starts, so nothing completes.
  out.send("dropped");
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
