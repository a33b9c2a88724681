// Noticing that a client has gone while its request is being handled, so that the work on it
// (a provider call included) is abandoned.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

namespace zelk::http {

using Socket = boost::asio::local::stream_protocol::socket;

// Watches a connection while its request is being handled: when the client ends its sending
// side, the connection's hang-up signal is emitted, which cancels whatever the handler awaits.
// Bytes waiting instead are a pipelined request: they are left for the next read and watching
// stops. A plain callback rather than a coroutine raced against the handler: a waiting call
// then costs no frames, timer or parallel group for it.
struct HangUpWatch {
  boost::asio::cancellation_signal* signal = nullptr;  // the connection's; see serve_connection
  bool hung_up = false;
  bool done = false;  // the handler has finished: whatever the wait reports is ignored
  // The watch's receive has not completed: since it began, with a look at the socket that
  // found nothing, the client has neither sent more nor ended its sending side.
  bool watching = false;
  char peeked = 0;  // the byte the watch's receive looks at; it stays on the socket
};

// True when the client has ended its sending side and no further request is buffered: a
// request whose client half-closed before its answer was written gets no answer.
bool client_finished(Socket& sock, const boost::beast::flat_buffer& buffered);

// Starts watching for a hang-up while a request waits on the service: the handler then runs in
// the connection's own coroutine, and a hang-up cancels it through the connection's signal, so a
// call needs no coroutine of its own. A request already buffered behind it is no hang-up.
std::shared_ptr<HangUpWatch> watch_hang_up(Socket& sock, const boost::beast::flat_buffer& buffer,
                                           boost::asio::cancellation_signal& hang_up_signal);

// Ends the watch once the handler is done, whichever way its scope is left: the watch must not
// emit afterwards.
struct WatchEnd {
  HangUpWatch& watch;
  ~WatchEnd() { watch.done = true; }
};

// The handler has finished: stops the watch and tells whether the client is still there (when
// it hung up, the work is abandoned and nothing is answered). A watch still `watching` then has
// already looked for a client that finished (see client_finished).
bool client_stayed(Socket& sock, HangUpWatch& watch);

}  // namespace zelk::http
