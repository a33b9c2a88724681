#include "load.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <random>
#include <utility>

namespace zelk::soak {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using unix_stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

awaitable<bool> connect_to(unix_stream::socket& sock, const std::string& path) {
  boost::system::error_code ec;
  co_await sock.async_connect(unix_stream::endpoint(path), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<std::optional<Response>> roundtrip(unix_stream::socket& sock, beast::flat_buffer& buf,
                                             const std::string& bytes, bool head) {
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (head) parser.skip(true);
  co_await bhttp::async_read(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  Response r;
  auto& m = parser.get();
  r.status = m.result_int();
  if (auto it = m.find(bhttp::field::content_type); it != m.end()) {
    r.has_content_type = true;
    r.content_type = std::string(it->value());
  }
  if (auto it = m.find(bhttp::field::allow); it != m.end()) {
    r.has_allow = true;
    r.allow = std::string(it->value());
  }
  r.keep_alive = m.keep_alive();
  r.body = std::move(m.body());
  co_return r;
}

template <class Op>
auto with_timeout(Op op, std::chrono::milliseconds limit)
    -> awaitable<std::optional<typename decltype(op)::value_type>> {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// What is wrong with an answer, in words; nullopt when it is what `e` expects.
std::optional<std::string> check(const Expect& e, const Response& r, bool head) {
  std::string why;
  if (r.status != e.status) why += "status " + std::to_string(r.status) + "; ";
  if (e.content_type.empty() ? r.has_content_type : r.content_type != e.content_type)
    why += "content-type '" + r.content_type + "'; ";
  if (e.allow.empty() ? r.has_allow : r.allow != e.allow) why += "allow '" + r.allow + "'; ";
  if (e.closes && r.keep_alive) why += "connection kept open; ";
  if (!e.closes && !r.keep_alive) why += "connection closed; ";
  if (head) {
    if (!r.body.empty()) why += "body on HEAD; ";
  } else if (e.shape ? !e.shape(r.body) : r.body != e.body) {
    why += "body differs (expected " + printable(e.shape ? "<shape>" : e.body) + "); ";
  }
  if (why.empty()) return std::nullopt;
  return why + "answer " + std::to_string(r.status) + " " + printable(r.body);
}

void note_wrong(Run& run, const Case& c, std::string request, std::string detail) {
  ++run.wrong;
  ++run.wrong_per_case[c.name];
  if (run.failures.size() < 25)
    run.failures.push_back({c.name, std::move(request), std::move(detail)});
}

// A client that sends `bytes` on a fresh connection and closes after `wait` without reading an
// answer. For a broker call whose provider answers in 300 ms (or streams its body for about as
// long), a wait drawn from 0-360 ms leaves before the provider is reached, while it is waited
// on, while the body streams, and just as the answer is written.
awaitable<void> walk_away(const std::string& path, std::string bytes,
                          std::chrono::milliseconds wait) {
  unix_stream::socket sock(co_await asio::this_coro::executor);
  if (!co_await connect_to(sock, path)) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  if (wait.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  sock.close(ec);
}

// GCC 12 may see Asio's coroutine frame allocation (aligned_alloc) and its release (free, by
// way of the frame's operator delete) in one body and take them for a mismatched pair; whether
// it does depends on what else it inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One client: sessions of requests on fresh connections until the run has made its requests or
// its time is up.
awaitable<void> client(Run& run, unsigned index) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937_64 rng(run.opt.seed * 1000003 + index);
  while (Clock::now() < run.deadline) {
    const Target& target = run.plan.pick(rng());
    const Instance& inst = run.instances[target.instance];
    const std::string path = inst.socket(target.svc);
    unix_stream::socket sock(ex);
    beast::flat_buffer buf;
    if (!co_await connect_to(sock, path)) {
      std::uint64_t n = run.next.fetch_add(1);
      if (n >= run.opt.requests) co_return;
      static const Case connect_case{"connect", 0, false, Special::None, {}, {}};
      note_wrong(run, connect_case, path, "connect failed");
      run.on_done(run.done.fetch_add(1) + 1);
      continue;
    }
    ++run.reconnects;
    // A keep-alive session of 1..64 requests to this service.
    unsigned session = 1 + static_cast<unsigned>(rng() % 64);
    bool open = true;
    for (unsigned k = 0; k < session && open; ++k) {
      std::uint64_t n = run.next.fetch_add(1);
      if (n >= run.opt.requests || Clock::now() >= run.deadline) {
        if (n >= run.opt.requests) co_return;
        run.stopped_early = true;
        co_return;
      }
      const std::uint64_t id = n + 1;
      const Case& c = target.pick(rng());
      ++run.per_case[c.name];
      std::string bytes = c.request(id);
      if (c.special == Special::HalfRequest) {
        ++run.half_requests;
        co_await walk_away(path, bytes, 0ms);
      } else if (c.special == Special::Hangup) {
        ++run.hangups;
        co_await walk_away(path, bytes, std::chrono::milliseconds(rng() % 361));
      } else {
        auto r = co_await with_timeout(roundtrip(sock, buf, bytes, c.head), run.request_timeout);
        if (!r) {
          ++run.timeouts;
          run.timed_out.push_back(id);
          note_wrong(run, c, printable(bytes), "no answer within the time limit");
          open = false;
        } else if (!*r) {
          note_wrong(run, c, printable(bytes), "connection failed or answer unreadable");
          open = false;
        } else {
          Expect e = c.expect(id);
          if (auto why = check(e, **r, c.head)) note_wrong(run, c, printable(bytes), *why);
          if (!(*r)->keep_alive) open = false;
        }
      }
      run.on_done(run.done.fetch_add(1) + 1);
    }
    boost::system::error_code ec;
    sock.close(ec);
  }
  run.stopped_early = true;
}
#pragma GCC diagnostic pop

}  // namespace

void drive(Run& run) {
  asio::io_context io(1);
  for (unsigned c = 0; c < run.opt.connections; ++c)
    asio::co_spawn(io, client(run, c), asio::detached);
  io.run();
}

std::optional<Response> fetch(const std::string& path, const std::string& bytes) {
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        unix_stream::socket sock(io);
        beast::flat_buffer buf;
        if (!co_await connect_to(sock, path)) co_return;
        auto r = co_await with_timeout(roundtrip(sock, buf, bytes, false), 60s);
        if (r && *r) out = std::move(**r);
      },
      asio::detached);
  io.run();
  return out;
}

std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  for (char c : s.substr(0, limit)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      out += b;
    } else
      out += c;
  }
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace zelk::soak
