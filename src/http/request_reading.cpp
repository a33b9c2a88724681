#include "http/request_reading.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/system/errc.hpp>
#include <cassert>

#include "core/log.hpp"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// A request body read whole into memory, every byte of its capacity taken from the process's
// request-body cap before it is allocated: together, stalled uploads on every connection of every
// service can hold no more than the cap. An announced length is taken once, before the first byte
// is read (usually by the caller, before anything is answered); a chunked body, whose length is
// unknown, takes its capacity as it grows.
struct CappedBody {
  struct value_type {
    std::string text;
    caps::Held* held = nullptr;  // set before the body is read
    bool refused = false;        // the cap refused room: the read ended with an error
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length && !room_for(static_cast<std::size_t>(*length))) refuse(ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::string& text = body_.text;
      const std::size_t n = beast::buffer_bytes(buffers), size = text.size();
      // Grows by doubling, as the string itself would, so that a body in many chunks is
      // copied a logarithmic number of times.
      if (n > text.capacity() - size && !room_for(std::max(size + n, 2 * text.capacity()))) {
        refuse(ec);
        return 0;
      }
      text.resize(size + n);  // within the capacity just taken: no reallocation
      asio::buffer_copy(asio::buffer(text.data() + size, n), buffers);
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Takes what a capacity of `capacity` needs from the cap, then reserves it.
    bool room_for(std::size_t capacity) {
      assert(body_.held);
      if (!cover(capacity)) return false;
      body_.text.reserve(capacity);
      // The string may round its capacity up; that is taken too.
      if (!cover(body_.text.capacity())) return false;
      assert(body_.text.capacity() <= body_.held->bytes());
      return true;
    }
    bool cover(std::size_t capacity) {
      caps::Held& held = *body_.held;
      return capacity <= held.bytes() || held.grow(capacity - held.bytes());
    }
    void refuse(error_code& ec) {
      body_.refused = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    value_type& body_;
  };
};

// A body read only to find where it ends: its bytes are dropped as they arrive, so a request
// answered without its body holds none of it.
struct DiscardedBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(error_code& ec) { ec = {}; }
  };
};

using BodyParser = bhttp::parser<true, CappedBody, HeadAllocator>;
using DrainParser = bhttp::parser<true, DiscardedBody, HeadAllocator>;

bool wants_continue(const HeadParser& head) {
  auto& req = head.get();
  auto expect = req.find(bhttp::field::expect);
  return !head.is_done() && expect != req.end() && beast::iequals(expect->value(), "100-continue");
}

// The answer to a request whose body would pass the request-body cap: nothing more of it is
// read, and the connection is closed. The first refusal of an episode is logged.
Response over_cap(std::string_view service) {
  caps::ByteCap& cap = caps::request_bodies();
  if (cap.refusal_starts_episode())
    log::write(log::Level::Warn, "zelk_broker_server::http",
               std::string(cap.name()) +
                   " cap reached, answering 503 service=" + std::string(service) +
                   " cap=" + std::to_string(cap.limit()) + " held=" + std::to_string(cap.held()));
  return {503, {}, {}, {}};
}

}  // namespace

void fresh_parser(std::optional<HeadParser>& parser, HeadArena& arena) {
  parser.reset();
  arena.used = 0;
  parser.emplace(std::piecewise_construct, std::make_tuple(),
                 std::make_tuple(HeadAllocator(arena)));
  parser->header_limit(64 * 1024);
  parser->body_limit(boost::none);  // each route sets its own limit once it reads a body
}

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

beast::flat_buffer::mutable_buffers_type read_room(beast::flat_buffer& buffer) {
  std::size_t room = std::max<std::size_t>(512, buffer.capacity() - buffer.size());
  return buffer.prepare(std::min<std::size_t>(room, 65536));
}

error_code end_of_head(HeadParser& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  error_code ec;
  parser.put_eof(ec);
  return ec ? ec : error_code(bhttp::error::partial_message);
}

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

awaitable<std::optional<Response>> read_rpc_body(Socket& sock, beast::flat_buffer& buffer,
                                                 HeadParser& head, std::string& body,
                                                 caps::Held& held, std::string_view service,
                                                 bool& must_close, std::string& text) {
  error_code ec;
  const auto length = head.content_length();
  // An announced length within the limit is taken before anything is answered, so a client
  // that waits for 100 Continue is refused before it sends its body.
  if (length && *length <= rpc_body_limit && !held.grow(static_cast<std::size_t>(*length))) {
    must_close = true;
    co_return over_cap(service);
  }
  if (wants_continue(head)) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(cont), asio::redirect_error(use_awaitable, ec));
  }
  if (length && *length > rpc_body_limit)
    co_return refusal(text, 413, "Failed to buffer the request body: length limit exceeded");
  BodyParser full{std::move(head)};
  full.body_limit(rpc_body_limit);
  full.get().body().held = &held;
  co_await bhttp::async_read(sock, buffer, full, asio::redirect_error(use_awaitable, ec));
  // A body that could not be read whole leaves the stream at an unknown place.
  must_close = static_cast<bool>(ec);
  // The partial body goes with the parser as this returns, and its bytes with `held` before
  // the answer is written.
  if (full.get().body().refused) co_return over_cap(service);
  if (ec == bhttp::error::body_limit)
    co_return refusal(text, 413, "Failed to buffer the request body: length limit exceeded");
  if (ec) co_return refusal(text, 400, "Failed to buffer the request body: " + ec.message());
  body = std::move(full.get().body().text);
  co_return std::nullopt;
}

awaitable<error_code> drain_body(Socket& sock, beast::flat_buffer& buffer, HeadParser& head) {
  DrainParser rest{std::move(head)};
  rest.body_limit(drain_limit);
  error_code ec;
  co_await bhttp::async_read(sock, buffer, rest, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

}  // namespace zelk::http
