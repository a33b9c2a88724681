// One connection's life: requests read one after another, routed, answered in order.
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <exception>

#include "http/hang_up.hpp"
#include "http/request_head.hpp"
#include "http/request_reading.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The user id of the connection's peer, read once per connection for the meter's records;
// (uid_t)-1, which names no user, when the kernel does not say.
std::uint32_t peer_uid(Socket& sock) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return static_cast<std::uint32_t>(-1);
  return peer.uid;
}

// Writes what the socket takes at once (usually a whole answer); `out` keeps the rest.
void write_now(Socket& sock, std::array<asio::const_buffer, 2>& out, error_code& ec) {
  std::size_t n = sock.write_some(out, ec);
  if (ec == asio::error::would_block) ec = {};
  std::size_t first = std::min(n, out[0].size());
  out[0] += first;
  out[1] += n - first;
}

// Hands a whole /rpc body to the JSON-RPC layer; its answer's text goes to `text`, now or once
// `later` completes.
Response rpc_answer(std::string_view body, const rpc::Service& service, std::uint32_t caller_uid,
                    std::string& text, std::optional<awaitable<bool>>& later) {
  rpc::Reply reply = rpc::handle(service, body, text, caller_uid);
  later = std::move(reply.later);
  return {reply.status, reply.content_type, text, {}};
}

// The parser of the request head being read, with the arena its fields come from. Held apart
// from the connection's frame, so that a connection whose call is waiting on a provider can
// give it back.
struct HeadState {
  HeadArena arena;
  std::optional<HeadParser> parser;
};

// Serves one connection: requests one after another, answered in order.
awaitable<void> serve_requests(Socket sock, std::shared_ptr<const rpc::Service> service,
                               asio::cancellation_signal& hang_up_signal) {
  // A hang-up cancels the awaited operation with an error, never by throwing at the next await.
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::flat_buffer buffer;
  std::string head_text;  // the answer's head, rebuilt in place for every answer
  std::string text;       // the answer's body when it is not a constant
  error_code ec;
  // Writes are tried at once and fall back to the reactor only when the socket is full.
  sock.non_blocking(true, ec);
  if (ec) co_return;
  const std::uint32_t caller_uid = service->meter ? peer_uid(sock) : 0;
  std::unique_ptr<HeadState> state;
  for (;;) {
    // A request is usually read whole by one receive; its head is then read in place, without
    // Beast's parser, when it is a usual one (see read_plain_head).
    if (buffer.size() == 0) {
      std::size_t n =
          co_await sock.async_read_some(read_room(buffer), asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
      if (ec == asio::error::eof) ec = bhttp::error::end_of_stream;
    }
    RequestHead head;
    std::optional<PlainHead> plain;
    if (!ec)
      plain = read_plain_head({static_cast<const char*>(buffer.data().data()), buffer.size()});
    if (plain) {
      head = plain->head;
      // The head's views stay valid: consuming moves no bytes, and nothing is read until the
      // answer is written.
      buffer.consume(plain->size);
    } else if (!ec) {
      if (!state) state = std::make_unique<HeadState>();
      fresh_parser(state->parser, state->arena);
      HeadParser& parser = *state->parser;
      while (!parse_buffered(parser, buffer, ec) && !ec) {
        std::size_t n = co_await sock.async_read_some(read_room(buffer),
                                                      asio::redirect_error(use_awaitable, ec));
        buffer.commit(n);
        if (ec == asio::error::eof) ec = end_of_head(parser);
        if (ec) break;
      }
      if (!ec && !transfer_coding_ok(parser)) ec = bhttp::error::bad_transfer_encoding;
      if (!ec) head = head_of(parser);
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted)
        co_return;
      // A request the parser cannot make sense of: answer as any HTTP server would, then close.
      Response bad{ec == bhttp::error::header_limit ? 431u : 400u, {}, {}, {}};
      serialise_head(head_text, bad, true);
      std::array<asio::const_buffer, 2> out{asio::buffer(head_text), asio::const_buffer()};
      write_now(sock, out, ec);
      if (!ec && out[0].size() != 0)
        co_await asio::async_write(sock, out, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    const auto method = head.method;
    const bool is_head = method == bhttp::verb::head;
    bool body_read = head.body_done;
    bool must_close = false;
    const bool client_keeps_alive = head.keep_alive;
    const auto content_length = head.content_length;
    const bool expects_continue = head.expects_continue;
    Response response;
    // Whether a hang-up watch has already looked for a client that finished (client_finished).
    bool finished_looked_for = false;
    const Routed routed = route_of(head.target, *service);
    if (routed.route != Route::Rpc) {
      response = describe(routed, method == bhttp::verb::get || is_head, *service, text);
    } else if (auto refused =
                   rpc_refusal(method == bhttp::verb::post,
                               head.content_type ? &*head.content_type : nullptr, text)) {
      response = *refused;
    } else {
      std::optional<awaitable<bool>> later;
      if (head.body_done || (content_length && *content_length <= rpc_body_limit &&
                             buffer.size() >= *content_length && !expects_continue)) {
        // The usual case: the whole body came with its head and is decoded in place.
        std::size_t length = head.body_done ? 0 : static_cast<std::size_t>(*content_length);
        response = rpc_answer({static_cast<const char*>(buffer.data().data()), length}, *service,
                              caller_uid, text, later);
        buffer.consume(length);
        body_read = true;
      } else {
        std::string body;
        caps::Held held(caps::request_bodies());  // `body`'s share: both end with this block
        // A plain head comes with its whole body, so only a parsed one gets here.
        assert(!plain && state && state->parser);
        auto refused = co_await read_rpc_body(sock, buffer, *state->parser, body, held,
                                              service->info.name, must_close, text);
        if (refused) {
          response = *refused;
        } else {
          response = rpc_answer(body, *service, caller_uid, text, later);
          body_read = true;
        }
      }
      if (later) {
        // Nothing of the head is needed any more: while the call waits, the connection holds
        // only its socket and frame. (The head's parser and fields are not used below.)
        state.reset();
        if (buffer.size() == 0) buffer.shrink_to_fit();
        auto watch = watch_hang_up(sock, buffer, hang_up_signal);
        WatchEnd watch_end{*watch};
        std::exception_ptr thrown;
        try {
          co_await std::move(*later);
        } catch (...) {
          thrown = std::current_exception();
        }
        if (!client_stayed(sock, *watch)) co_return;  // hung up: drop the connection
        finished_looked_for = watch->watching;
        if (thrown) std::rethrow_exception(thrown);
        response.body = text;
      }
    }

    bool keep_alive = client_keeps_alive && !must_close;
    // A body left unread must be drained before the next request can be parsed.
    bool drain = !body_read && !must_close;
    if (drain) {
      if ((content_length && *content_length > drain_limit) || expects_continue) {
        keep_alive = false;
        drain = false;
      }
    }
    if (!finished_looked_for && client_finished(sock, buffer)) co_return;
    serialise_head(head_text, response, !keep_alive);
    std::array<asio::const_buffer, 2> out{asio::buffer(head_text), asio::buffer(response.body)};
    if (is_head) out[1] = {};
    write_now(sock, out, ec);
    if (!ec && out[0].size() + out[1].size() != 0)
      co_await asio::async_write(sock, out, asio::redirect_error(use_awaitable, ec));
    if (ec || !keep_alive) break;
    if (drain && plain) {
      buffer.consume(static_cast<std::size_t>(*content_length));  // all of it is buffered
    } else if (drain) {
      ec = co_await drain_body(sock, buffer, *state->parser);
      if (ec) break;
    }
  }
  error_code ignored;
  sock.shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

void serve_connection(Socket sock, std::shared_ptr<const rpc::Service> service,
                      std::function<void(std::exception_ptr)> done) {
  // The signal outlives the coroutine: the completion handler holds it.
  struct Connection {
    asio::cancellation_signal hang_up;
    std::function<void(std::exception_ptr)> done;
  };
  auto connection = std::make_shared<Connection>();
  connection->done = std::move(done);
  auto executor = sock.get_executor();
  asio::co_spawn(
      executor, serve_requests(std::move(sock), std::move(service), connection->hang_up),
      asio::bind_cancellation_slot(connection->hang_up.slot(), [connection](std::exception_ptr e) {
        if (connection->done) connection->done(e);
      }));
}

}  // namespace zelk::http
