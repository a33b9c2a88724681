#include "http/request_head.hpp"

#include <array>
#include <cassert>

namespace zelk::http {

namespace {

// What each byte may be in the plain reading: part of a field name (letters, digits, '-'), of a
// field value (visible ASCII, space, tab), of a target (visible ASCII).
enum : unsigned char { kName = 1, kValue = 2, kTarget = 4 };
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool visible = c > 0x20 && c < 0x7f;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    table[c] = static_cast<unsigned char>(((alnum || c == '-') ? kName : 0) |
                                          ((visible || c == ' ' || c == '\t') ? kValue : 0) |
                                          (visible ? kTarget : 0));
  }
  return table;
}();

// Past the bytes from `p` on (before `end`) that are all of `kind`.
const char* skip(const char* p, const char* end, unsigned char kind) {
  while (p < end && (kClass[static_cast<unsigned char>(*p)] & kind)) ++p;
  return p;
}

// `text` (a field name or value: no control characters but tab) equals `lower` (lower-case letters
// and '-'), ignoring the case of letters: setting bit 0x20 turns only a letter into a lower-case
// letter, and only '-' or a carriage return into '-'.
bool name_is(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(lower[i]))
      return false;
  return true;
}

// The fields the plain reader acts on, or leaves to Beast's parser.
enum class Field { Other, ContentType, ContentLength, Connection, Refused };

Field field_of(std::string_view name) {
  switch (name.size()) {
    case 6:
      return name_is(name, "expect") ? Field::Refused : Field::Other;
    case 7:
      return name_is(name, "upgrade") ? Field::Refused : Field::Other;
    case 10:
      return name_is(name, "connection") ? Field::Connection : Field::Other;
    case 12:
      return name_is(name, "content-type") ? Field::ContentType : Field::Other;
    case 14:
      return name_is(name, "content-length") ? Field::ContentLength : Field::Other;
    case 16:
      return name_is(name, "proxy-connection") ? Field::Refused : Field::Other;
    case 17:
      return name_is(name, "transfer-encoding") ? Field::Refused : Field::Other;
    default:
      return Field::Other;
  }
}

}  // namespace

RequestHead head_of(const HeadParser& parser) {
  assert(parser.is_header_done());
  const auto& req = parser.get();
  RequestHead head;
  head.method = req.method();
  head.target = {req.target().data(), req.target().size()};
  if (auto ct = req.find(bhttp::field::content_type); ct != req.end())
    head.content_type = std::string_view(ct->value().data(), ct->value().size());
  if (auto length = parser.content_length()) head.content_length = *length;
  head.keep_alive = req.keep_alive();
  head.expects_continue = req.find(bhttp::field::expect) != req.end();
  head.body_done = parser.is_done();
  return head;
}

std::optional<PlainHead> read_plain_head(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), plain_head_limit);
  const char* p = begin;
  auto rest = [&] { return static_cast<std::size_t>(end - p); };
  auto take = [&](std::string_view s) {
    if (rest() < s.size() || std::string_view(p, s.size()) != s) return false;
    p += s.size();
    return true;
  };

  PlainHead out;
  RequestHead& head = out.head;
  // The request line.
  if (take("POST "))
    head.method = bhttp::verb::post;
  else if (take("GET "))
    head.method = bhttp::verb::get;
  else if (take("HEAD "))
    head.method = bhttp::verb::head;
  else
    return std::nullopt;
  const char* target = p;
  p = skip(p, end, kTarget);
  if (p == target) return std::nullopt;
  head.target = std::string_view(target, static_cast<std::size_t>(p - target));
  if (!take(" HTTP/1.1\r\n")) return std::nullopt;

  // The fields, up to the empty line.
  bool connection_seen = false;
  for (;;) {
    if (take("\r\n")) break;
    const char* name = p;
    p = skip(p, end, kName);
    const std::string_view field_name(name, static_cast<std::size_t>(p - name));
    if (field_name.empty() || !take(":")) return std::nullopt;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* value = p;
    p = skip(p, end, kValue);
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    // The line must end here, and the next must not continue it (an obsolete fold).
    if (!take("\r\n") || p == end || *p == ' ' || *p == '\t') return std::nullopt;
    const std::string_view v(value, static_cast<std::size_t>(value_end - value));
    switch (field_of(field_name)) {
      case Field::Other:
        break;
      case Field::Refused:
        return std::nullopt;
      case Field::ContentType:
        if (!head.content_type) head.content_type = v;
        break;
      case Field::ContentLength: {
        if (head.content_length || v.empty() || v.size() > 15) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : v) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        head.content_length = n;
        break;
      }
      case Field::Connection:
        if (connection_seen) return std::nullopt;
        connection_seen = true;
        if (name_is(v, "close"))
          head.keep_alive = false;
        else if (!name_is(v, "keep-alive"))
          return std::nullopt;
        break;
    }
  }
  out.size = static_cast<std::size_t>(p - begin);
  const std::uint64_t body = head.content_length.value_or(0);
  if (body > bytes.size() - out.size) return std::nullopt;
  head.body_done = body == 0;
  return out;
}

}  // namespace zelk::http
