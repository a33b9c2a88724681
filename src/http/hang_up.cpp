#include "http/hang_up.hpp"

#include <sys/socket.h>

namespace zelk::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void hang_up(Socket& sock, std::shared_ptr<HangUpWatch> watch) {
  HangUpWatch& w = *watch;
  w.watching = true;
  // A receive that only peeks: tried at once, so a client that already left is found now, then
  // left with the reactor, whose registration it shares with the connection's reads (a wait
  // would re-arm the descriptor for every call).
  sock.async_receive(asio::buffer(&w.peeked, 1), Socket::message_peek,
                     [watch = std::move(watch)](error_code ec, std::size_t n) {
                       watch->watching = false;
                       if (watch->done) return;
                       if (!ec && n > 0) return;  // a pipelined request: stop watching
                       watch->hung_up = true;
                       watch->signal->emit(asio::cancellation_type::terminal);
                     });
}

}  // namespace

bool client_finished(Socket& sock, const boost::beast::flat_buffer& buffered) {
  if (buffered.size() != 0) return false;
  char c;
  return ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::shared_ptr<HangUpWatch> watch_hang_up(Socket& sock, const boost::beast::flat_buffer& buffer,
                                           asio::cancellation_signal& hang_up_signal) {
  auto watch = std::make_shared<HangUpWatch>();
  watch->signal = &hang_up_signal;
  if (buffer.size() == 0) hang_up(sock, watch);
  return watch;
}

bool client_stayed(Socket& sock, HangUpWatch& watch) {
  watch.done = true;
  if (watch.hung_up) return false;
  error_code ignored;
  sock.cancel(ignored);  // the watch's receive, if still pending
  return true;
}

}  // namespace zelk::http
