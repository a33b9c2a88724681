// What the connection acts on in a request head, read either by Beast's parser or, for the
// usual head, by a plain reader that takes nothing from the heap and builds no field container.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request_reading.hpp"

namespace zelk::http {

struct RequestHead {
  bhttp::verb method = bhttp::verb::unknown;
  std::string_view target;  // valid until the connection's buffer is next read into
  // The first Content-Type field's value, trimmed as the parser trims it; unset when absent.
  std::optional<std::string_view> content_type;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = true;
  bool expects_continue = false;  // an Expect field is present
  bool body_done = true;          // no body follows the head
};

// The head Beast's parser holds once it has read one.
RequestHead head_of(const HeadParser& parser);

// A usual request head at the front of `bytes`, read exactly as Beast's parser would read it:
// "GET", "HEAD" or "POST", a target of visible ASCII, HTTP/1.1, fields of a name of letters,
// digits and '-' and a value of visible ASCII, spaces and tabs, each line ending in CRLF, at most
// `plain_head_limit` bytes in all; at most one Content-Length, as plain digits; a Connection field
// only once and only as "close" or "keep-alive"; no Transfer-Encoding, Expect, Upgrade or
// Proxy-Connection; and its whole body already in `bytes`. Yields the head and its length (the
// body follows it), or nothing when the head is incomplete or anything in it is out of the
// ordinary: Beast's parser then reads it, with its own answers to what it finds.
struct PlainHead {
  RequestHead head;
  std::size_t size = 0;
};
std::optional<PlainHead> read_plain_head(std::string_view bytes);

inline constexpr std::size_t plain_head_limit = 8 * 1024;

}  // namespace zelk::http
