// Reading requests: a head parsed from an arena the connection keeps, an /rpc body read whole
// within the limit per body and the process's cap on bodies held at once, and an unread body
// drained so the next request can be parsed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_caps.hpp"
#include "http/response.hpp"

namespace zelk::http {

namespace bhttp = boost::beast::http;
using Socket = boost::asio::local::stream_protocol::socket;
using boost::system::error_code;

// The largest /rpc body read.
inline constexpr std::size_t rpc_body_limit = 2 * 1024 * 1024;
// Unread bodies up to this size are drained so the connection can be kept; larger ones close it.
inline constexpr std::size_t drain_limit = 4 * 1024 * 1024;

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

// A parser for the next request head; the arena is reset, so no earlier parser may be alive.
// (An optional: Beast parsers can be neither moved nor reassigned.)
void fresh_parser(std::optional<HeadParser>& parser, HeadArena& arena);

// The hot path below is written as plain functions around the few operations that really
// wait: a coroutine frame per step would cost more than the step (Asio recycles only frames
// under 1 KiB).

// Feeds the buffered bytes to the parser. True once it holds a whole head; otherwise `ec` is
// set for a malformed head, or clear when more bytes are needed.
bool parse_buffered(HeadParser& parser, boost::beast::flat_buffer& buffer, error_code& ec);

// Room for the next read, sized as Beast's own reads size it.
boost::beast::flat_buffer::mutable_buffers_type read_room(boost::beast::flat_buffer& buffer);

// The outcome of the end of the stream while a head is read: end_of_stream between requests,
// partial_message inside one (as http::async_read_header reports them).
error_code end_of_head(HeadParser& parser);

// A request that says Transfer-Encoding must say exactly "chunked", the one coding this server
// reads. Any other list ("chunked, gzip", "gzip, chunked", "identity", "chunked, chunked") leaves
// the body's end unknown: read as no body, its bytes would be taken for the next request.
bool transfer_coding_ok(const HeadParser& head);

// The /rpc body when it did not come whole with its head: a 100 Continue first for a client
// that waits for one, then the parser reads the body (chunked, or still on its way) whole
// into `body`, its bytes held by `held`. Returns a refusal instead when it cannot be read
// whole: 413 past the limit per body, else 503 past the cap on bodies held at once.
boost::asio::awaitable<std::optional<Response>> read_rpc_body(
    Socket& sock, boost::beast::flat_buffer& buffer, HeadParser& head, std::string& body,
    caps::Held& held, std::string_view service, bool& must_close, std::string& text);

// Reads and discards the body of a request answered without it, so that the next request can
// be parsed. (A coroutine of its own: its parser would otherwise sit in every connection's frame.)
boost::asio::awaitable<error_code> drain_body(Socket& sock, boost::beast::flat_buffer& buffer,
                                              HeadParser& head);

}  // namespace zelk::http
