#include "http/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/status_text.hpp"
#include "http/describe.hpp"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

namespace {

constexpr std::size_t rpc_body_limit = 2 * 1024 * 1024;
// Unread bodies up to this size are drained so the connection can be kept; larger ones close it.
constexpr std::size_t drain_limit = 4 * 1024 * 1024;
constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

enum class Route { None, Rpc, OpenRpc, Health, Discovery, Usage };

// The route of a target; /usage only on a service with a meter (the brokers).
Route route_of(std::string_view target, const rpc::Service& service) {
  target = target.substr(0, target.find('?'));
  if (target == "/rpc") return Route::Rpc;
  if (target == "/openrpc.json") return Route::OpenRpc;
  if (target == "/health") return Route::Health;
  if (target == "/.well-known/zelkservice.json") return Route::Discovery;
  if (target == "/usage" && service.meter) return Route::Usage;
  return Route::None;
}

// The user id of the connection's peer, read once per connection for the meter's records;
// (uid_t)-1, which names no user, when the kernel does not say.
std::uint32_t peer_uid(Socket& sock) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return static_cast<std::uint32_t>(-1);
  return peer.uid;
}

// One answer, before serialisation. The body is a constant or text in the connection's
// reusable buffer.
struct Answer {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string_view body;
  std::string_view allow;
};

// A plain-text refusal whose text is kept in `text` (the connection's buffer).
Answer refusal(std::string& text, unsigned status, std::string_view message) {
  text.assign(message);
  return {status, text_type, text, {}};
}

// Accepts application/json and application/*+json, any case, parameters ignored.
bool is_json_content_type(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  auto semi = v.find(';');
  std::string_view mime = v.substr(0, semi);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  using beast::iequals;
  std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
  if (!iequals(type, "application") || sub.empty()) return false;
  if (sub.find_first_of(" \t/") != std::string_view::npos) return false;
  return iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json"));
}

// Writes the head of an answer whose body has `body_size` bytes into `out` (reused).
void serialise_head(std::string& out, const Answer& a, bool closing) {
  assert(!reason_phrase(a.status).empty());  // the server answers with registered codes only
  out.clear();
  char num[24];
  auto n = std::to_chars(num, num + sizeof num, a.status).ptr;
  out.append("HTTP/1.1 ").append(num, n).append(" ").append(reason_phrase(a.status)).append("\r\n");
  if (!a.allow.empty()) out.append("allow: ").append(a.allow).append("\r\n");
  if (!a.content_type.empty()) out.append("content-type: ").append(a.content_type).append("\r\n");
  n = std::to_chars(num, num + sizeof num, a.body.size()).ptr;
  out.append("content-length: ").append(num, n).append("\r\n");
  if (closing) out.append("connection: close\r\n");
  out.append("date: ").append(http_date()).append("\r\n\r\n");
}

// Watches a connection while its request is being handled: when the client ends its sending
// side, the connection's hang-up signal is emitted, which cancels whatever the handler awaits.
// Bytes waiting instead are a pipelined request: they are left for the next read and watching
// stops. A plain callback rather than a coroutine raced against the handler: a waiting call
// then costs no frames, timer or parallel group for it.
struct HangUpWatch {
  asio::cancellation_signal* signal = nullptr;  // the connection's; see serve_connection
  bool hung_up = false;
  bool done = false;  // the handler has finished: whatever the wait reports is ignored
};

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

// True when the client has ended its sending side and no further request is buffered: a
// request whose client half-closed before its answer was written gets no answer.
bool client_finished(Socket& sock, const beast::flat_buffer& buffered) {
  if (buffered.size() != 0) return false;
  char c;
  return ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Memory for the fields of one request head, bump-allocated from a block the connection keeps:
// parsing a usual head then takes nothing from the heap. What does not fit comes from the heap.
struct HeadArena {
  static constexpr std::size_t capacity = 1024;  // a usual head needs 400-700 bytes
  alignas(std::max_align_t) unsigned char bytes[capacity];
  std::size_t used = 0;
  bool holds(const void* p) const {
    auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(bytes);
    return a >= b && a < b + capacity;
  }
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  HeadArena* arena;
  explicit ArenaAllocator(HeadArena& a) noexcept : arena(&a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) {
    constexpr std::size_t align = alignof(std::max_align_t);
    std::size_t bytes = (n * sizeof(T) + align - 1) / align * align;
    if (HeadArena::capacity - arena->used >= bytes) {
      void* p = arena->bytes + arena->used;
      arena->used += bytes;
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (!arena->holds(p)) ::operator delete(p);
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
};

using HeadAllocator = ArenaAllocator<char>;
using HeadParser = bhttp::parser<true, bhttp::empty_body, HeadAllocator>;
using BodyParser = bhttp::parser<true, bhttp::string_body, HeadAllocator>;

// A parser for the next request head; the arena is reset, so no earlier parser may be alive.
// (An optional: Beast parsers can be neither moved nor reassigned.)
void fresh_parser(std::optional<HeadParser>& parser, HeadArena& arena) {
  parser.reset();
  arena.used = 0;
  parser.emplace(std::piecewise_construct, std::make_tuple(),
                 std::make_tuple(HeadAllocator(arena)));
  parser->header_limit(64 * 1024);
  parser->body_limit(boost::none);  // each route sets its own limit once it reads a body
}

// The hot path below is written as plain functions around the few operations that really
// wait: a coroutine frame per step would cost more than the step (Asio recycles only frames
// under 1 KiB).

// Feeds the buffered bytes to the parser. True once it holds a whole head; otherwise `ec` is
// set for a malformed head, or clear when more bytes are needed.
bool parse_buffered(HeadParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (parser.is_header_done()) {
    ec = {};
    return true;
  }
  if (ec == bhttp::error::need_more) ec = {};
  return false;
}

// Room for the next read, sized as Beast's own reads size it.
beast::flat_buffer::mutable_buffers_type read_room(beast::flat_buffer& buffer) {
  std::size_t room = std::max<std::size_t>(512, buffer.capacity() - buffer.size());
  return buffer.prepare(std::min<std::size_t>(room, 65536));
}

// The outcome of the end of the stream while a head is read: end_of_stream between requests,
// partial_message inside one (as http::async_read_header reports them).
error_code end_of_head(HeadParser& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec ? ec : error_code(bhttp::error::partial_message);
}

// Writes what the socket takes at once (usually a whole answer); `out` keeps the rest.
void write_now(Socket& sock, std::array<asio::const_buffer, 2>& out, error_code& ec) {
  std::size_t n = sock.write_some(out, ec);
  if (ec == asio::error::would_block) ec = {};
  std::size_t first = std::min(n, out[0].size());
  out[0] += first;
  out[1] += n - first;
}

// A request that says Transfer-Encoding must say exactly "chunked", the one coding this server
// reads. Any other list ("chunked, gzip", "gzip, chunked", "identity", "chunked, chunked") leaves
// the body's end unknown: read as no body, its bytes would be taken for the next request.
bool transfer_coding_ok(const HeadParser& head) {
  auto& req = head.get();
  std::size_t codings = 0;
  bool chunked = false;
  if (req.find(bhttp::field::transfer_encoding) == req.end()) return true;
  for (auto& field : req) {  // every Transfer-Encoding line, in order
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::size_t before = codings;
    for (auto coding : bhttp::token_list{field.value()}) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
    if (codings == before) return false;  // present but empty
  }
  return codings == 0 || (codings == 1 && chunked);
}

bool wants_continue(const HeadParser& head) {
  auto& req = head.get();
  auto expect = req.find(bhttp::field::expect);
  return !head.is_done() && expect != req.end() && beast::iequals(expect->value(), "100-continue");
}

// Hands a whole /rpc body to the JSON-RPC layer; its answer's text goes to `text`, now or once
// `later` completes.
Answer rpc_answer(std::string_view body, const rpc::Service& service, std::uint32_t caller_uid,
                  std::string& text, std::optional<awaitable<bool>>& later) {
  rpc::Reply reply = rpc::handle(service, body, text, caller_uid);
  later = std::move(reply.later);
  return {reply.status, reply.content_type, text, {}};
}

// The /rpc body when it did not come whole with its head: a 100 Continue first for a client
// that waits for one, then the parser reads the body (chunked, or still on its way) whole
// into `body`. Returns a refusal instead when it cannot be read whole.
awaitable<std::optional<Answer>> read_rpc_body(Socket& sock, beast::flat_buffer& buffer,
                                               HeadParser& head, std::string& body,
                                               bool& must_close, std::string& text) {
  error_code ec;
  if (wants_continue(head)) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(cont), asio::redirect_error(use_awaitable, ec));
  }
  if (auto length = head.content_length(); length && *length > rpc_body_limit)
    co_return refusal(text, 413, "Failed to buffer the request body: length limit exceeded");
  BodyParser full{std::move(head)};
  full.body_limit(rpc_body_limit);
  co_await bhttp::async_read(sock, buffer, full, asio::redirect_error(use_awaitable, ec));
  // A body that could not be read whole leaves the stream at an unknown place.
  must_close = static_cast<bool>(ec);
  if (ec == bhttp::error::body_limit)
    co_return refusal(text, 413, "Failed to buffer the request body: length limit exceeded");
  if (ec) co_return refusal(text, 400, "Failed to buffer the request body: " + ec.message());
  body = std::move(full.get().body());
  co_return std::nullopt;
}

// Reads and discards the body of a request answered without it, so that the next request can
// be parsed. (A coroutine of its own: its parser would otherwise sit in every connection's frame.)
awaitable<error_code> drain_body(Socket& sock, beast::flat_buffer& buffer, HeadParser& head) {
  BodyParser rest{std::move(head)};
  rest.body_limit(drain_limit);
  error_code ec;
  co_await bhttp::async_read(sock, buffer, rest, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

// Starts watching for a hang-up while a request waits on the service: the handler then runs in
// the connection's own coroutine, and a hang-up cancels it through the connection's signal, so a
// call needs no coroutine of its own. A request already buffered behind it is no hang-up.
std::shared_ptr<HangUpWatch> watch_hang_up(Socket& sock, const beast::flat_buffer& buffer,
                                           asio::cancellation_signal& hang_up_signal) {
  auto watch = std::make_shared<HangUpWatch>();
  watch->signal = &hang_up_signal;
  if (buffer.size() == 0) hang_up(sock, watch);
  return watch;
}

// Ends the watch once the handler is done, whichever way its scope is left: the watch must not
// emit afterwards.
struct WatchEnd {
  HangUpWatch& watch;
  ~WatchEnd() { watch.done = true; }
};

// The handler has finished: stops the watch and tells whether the client is still there (when
// it hung up, the work is abandoned and nothing is answered).
bool client_stayed(Socket& sock, HangUpWatch& watch) {
  watch.done = true;
  if (watch.hung_up) return false;
  error_code ignored;
  sock.cancel(ignored);  // the watch's wait, if still pending
  return true;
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
    if (!state) state = std::make_unique<HeadState>();
    fresh_parser(state->parser, state->arena);
    HeadParser& head = *state->parser;
    while (!parse_buffered(head, buffer, ec) && !ec) {
      std::size_t n =
          co_await sock.async_read_some(read_room(buffer), asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
      if (ec == asio::error::eof) ec = end_of_head(head);
      if (ec) break;
    }
    if (!ec && !transfer_coding_ok(head)) ec = bhttp::error::bad_transfer_encoding;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted)
        co_return;
      // A request the parser cannot make sense of: answer as any HTTP server would, then close.
      Answer bad{ec == bhttp::error::header_limit ? 431u : 400u, {}, {}, {}};
      serialise_head(head_text, bad, true);
      std::array<asio::const_buffer, 2> out{asio::buffer(head_text), asio::const_buffer()};
      write_now(sock, out, ec);
      if (!ec && out[0].size() != 0)
        co_await asio::async_write(sock, out, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    auto& req = head.get();
    const auto method = req.method();
    const bool is_head = method == bhttp::verb::head;
    bool body_read = head.is_done();
    bool must_close = false;
    // Read off the head now: serving /rpc takes the parser over.
    const bool client_keeps_alive = req.keep_alive();
    const auto content_length = head.content_length();
    const bool expects_continue = req.find(bhttp::field::expect) != req.end();
    Answer answer;
    Route route = route_of({req.target().data(), req.target().size()}, *service);
    switch (route) {
      case Route::None:
        answer.status = 404;
        break;
      case Route::Rpc: {
        if (method != bhttp::verb::post) {
          answer = {405, {}, {}, "POST"};
          break;
        }
        auto ct = req.find(bhttp::field::content_type);
        if (ct == req.end() || !is_json_content_type({ct->value().data(), ct->value().size()})) {
          answer = refusal(text, 415, "Expected request with `Content-Type: application/json`");
          break;
        }
        std::optional<awaitable<bool>> later;
        if (head.is_done() || (content_length && *content_length <= rpc_body_limit &&
                               buffer.size() >= *content_length && !expects_continue)) {
          // The usual case: the whole body came with its head and is decoded in place.
          std::size_t length = head.is_done() ? 0 : static_cast<std::size_t>(*content_length);
          answer = rpc_answer({static_cast<const char*>(buffer.data().data()), length}, *service,
                              caller_uid, text, later);
          buffer.consume(length);
          body_read = true;
        } else {
          std::string body;
          auto refused = co_await read_rpc_body(sock, buffer, head, body, must_close, text);
          if (refused) {
            answer = *refused;
          } else {
            answer = rpc_answer(body, *service, caller_uid, text, later);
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
          if (thrown) std::rethrow_exception(thrown);
          answer.body = text;
        }
        break;
      }
      default:
        if (method != bhttp::verb::get && !is_head) {
          answer = {405, {}, {}, "GET,HEAD"};
        } else if (route == Route::OpenRpc) {
          answer = {200, json_type, service->info.document, {}};
        } else if (route == Route::Usage) {
          text = service->meter->usage();
          answer = {200, json_type, text, {}};
        } else {
          text =
              route == Route::Health ? health_body(service->info) : discovery_body(service->info);
          answer = {200, json_type, text, {}};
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
    if (client_finished(sock, buffer)) co_return;
    serialise_head(head_text, answer, !keep_alive);
    std::array<asio::const_buffer, 2> out{asio::buffer(head_text), asio::buffer(answer.body)};
    if (is_head) out[1] = {};
    write_now(sock, out, ec);
    if (!ec && out[0].size() + out[1].size() != 0)
      co_await asio::async_write(sock, out, asio::redirect_error(use_awaitable, ec));
    if (ec || !keep_alive) break;
    if (drain) {
      ec = co_await drain_body(sock, buffer, head);
      if (ec) break;
    }
  }
  error_code ignored;
  sock.shutdown(Socket::shutdown_send, ignored);
}

// Accept failures that pass once other connections end: out of descriptors (the process's or
// the system's) or of kernel memory. Any other failure ends the listener.
bool accept_failure_passes(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

constexpr std::chrono::milliseconds accept_pause{100};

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

std::string_view http_date() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return text;
}

Workers::Workers(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::any_io_executor Workers::next() {
  return at(next_.fetch_add(1, std::memory_order_relaxed));
}

std::vector<asio::any_io_executor> Workers::executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& loop : loops_) out.push_back(loop->get_executor());
  return out;
}

void Workers::start() {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    std::thread([l = loops_[i].get()] { l->run(); }).detach();
}

awaitable<ListenerError> serve_socket(std::string name, std::string path,
                                      std::shared_ptr<const rpc::Service> service,
                                      Workers& workers) {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    bool made = fs::create_directories(p.parent_path(), ec);
    if (ec) co_return ListenerError{os_error_text(ec.value())};
    // One made here keeps the mode the umask gives it; one found is checked again, since it may
    // have been made by someone else after the check at start.
    if (!made)
      if (auto unsafe = unsafe_dir(p.parent_path().string(), "socket directory"))
        co_return ListenerError{*unsafe};
  }
  ::unlink(path.c_str());  // a stale socket from an earlier run; the outcome does not matter

  if (path.find('\0') != std::string::npos)
    co_return ListenerError{"paths must not contain interior null bytes"};
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    co_return ListenerError{"path must be shorter than SUN_LEN"};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return ListenerError{os_error_text(errno)};
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) < 0 ||
      ::listen(fd, INT_MAX) < 0) {  // the kernel caps the backlog at its own maximum
    int err = errno;
    ::close(fd);
    co_return ListenerError{os_error_text(err)};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ListenerError{os_error_text(ec.value())};
  }
  log::write(log::Level::Info, "zelk_broker_server", name + " listening on " + path);

  bool pausing = false;  // accepts are failing for want of descriptors or memory
  std::optional<asio::steady_timer> pause;
  for (;;) {
    // Each connection goes to the next worker loop and stays there.
    Socket sock(workers.next());
    co_await acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec && accept_failure_passes(ec)) {
      // Out of descriptors or memory: the next accept would fail the same way at once. Waiting
      // connections stay queued in the backlog while other connections end and free some.
      if (!pausing)
        log::write(log::Level::Error, "zelk_broker_server",
                   name + " cannot accept connections: " + os_error_text(ec.value()) +
                       "; retrying every 100 ms");
      pausing = true;
      if (!pause) pause.emplace(executor);
      pause->expires_after(accept_pause);
      co_await pause->async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (ec) co_return ListenerError{os_error_text(ec.value())};
    pausing = false;
    serve_connection(std::move(sock), service);
  }
}

}  // namespace zelk::http
