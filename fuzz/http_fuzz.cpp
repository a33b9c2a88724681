// The HTTP path: any bytes sent to the real connection code on one end of a socket pair, the
// ping service behind it (no network). The client sends the bytes, lets the server answer
// what it can, ends its sending side and reads until the server closes; every iteration must end
// with the server done and its answer (if any) in HTTP/1.1 framing. A head the plain reader takes
// is also read through Beast's parser, which must read it alike.
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/ping.hpp"
#include "fuzz_support.hpp"
#include "http/request_head.hpp"
#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

constexpr std::size_t max_input = 64 * 1024;

asio::awaitable<void> send_all(Socket& sock, std::string_view bytes, bool& sent) {
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A server that closes early leaves the rest unsent: that is fine.
  sent = true;
}

asio::awaitable<void> receive_all(Socket& sock, std::string& out, bool& closed) {
  char chunk[16 * 1024];
  for (;;) {
    error_code ec;
    std::size_t n = co_await sock.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk, n);
    if (ec) break;
  }
  closed = true;
}

// A head the plain reader takes must read the same through Beast's parser: same head length,
// method, target and the fields the connection acts on, with its whole body in the input.
void check_plain_head(std::string_view input) {
  using namespace zelk::http;
  auto plain = read_plain_head(input);
  if (!plain) return;
  HeadArena arena;
  std::optional<HeadParser> parser;
  fresh_parser(parser, arena);
  error_code ec;
  std::size_t used = parser->put(asio::buffer(input.data(), input.size()), ec);
  zelk::fuzz::check(!ec && parser->is_header_done() && transfer_coding_ok(*parser),
                    "a plain head Beast does not read", input);
  const RequestHead beast = head_of(*parser);
  const RequestHead& p = plain->head;
  zelk::fuzz::check(
      used == plain->size && beast.method == p.method && beast.target == p.target &&
          beast.content_type == p.content_type && beast.content_length == p.content_length &&
          beast.keep_alive == p.keep_alive && beast.expects_continue == p.expects_continue &&
          beast.body_done == p.body_done &&
          plain->size + p.content_length.value_or(0) <= input.size(),
      "a plain head read otherwise by Beast", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  static asio::io_context ioc(1);
  static const auto service = zelk::ping::service();

  int fds[2];
  zelk::fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  Socket server(ioc, asio::local::stream_protocol(), fds[0]);
  Socket client(ioc, asio::local::stream_protocol(), fds[1]);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_plain_head(input);
  std::string answer;
  bool sent = false, closed = false, served = false;
  zelk::http::serve_connection(std::move(server), service, [&](std::exception_ptr e) {
    zelk::fuzz::check(!e, "serve_connection threw");
    served = true;
  });
  asio::co_spawn(ioc, send_all(client, input, sent), asio::detached);
  asio::co_spawn(ioc, receive_all(client, answer, closed), asio::detached);
  ioc.restart();
  // Every complete request is answered before the client ends its side: the server runs until
  // nothing is left to do without more input. Then the end of input meets whatever is partial.
  while (ioc.poll() > 0) {
  }
  boost::system::error_code ec;
  client.shutdown(Socket::shutdown_send, ec);
  ioc.run_for(std::chrono::seconds(20));
  zelk::fuzz::check(sent && closed && served, "the connection did not finish");

  // ZELK_FUZZ_SHOW=1 prints each exchange (handy with a single input).
  static const bool show = std::getenv("ZELK_FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "--- sent\n%.*s\n--- answered\n%s\n", int(size), input.data(),
                 answer.c_str());
  if (!answer.empty())
    zelk::fuzz::check(answer.starts_with("HTTP/1.1 "), "answer is not HTTP/1.1", answer);
  return 0;
}
