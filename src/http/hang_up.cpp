#include "http/hang_up.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace zelk::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void hang_up(Socket& sock, std::shared_ptr<HangUpWatch> watch) {
  sock.async_wait(Socket::wait_read, [&sock, watch = std::move(watch)](error_code ec) mutable {
    if (watch->done) return;
    if (!ec) {
      char c;
      ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // a pipelined request: stop watching
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return hang_up(sock, std::move(watch));
    }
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
  sock.cancel(ignored);  // the watch's wait, if still pending
  return true;
}

}  // namespace zelk::http
