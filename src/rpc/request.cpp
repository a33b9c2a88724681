#include "rpc/request.hpp"

#include <array>

#include "core/json_reader.hpp"
#include "core/json_scan.hpp"

namespace zelk {

namespace {

using json::detail::Reader;

constexpr std::array<std::string_view, 4> kFields = {"jsonrpc", "id", "method", "params"};
constexpr std::string_view kExpectString = "a string";

// A string member value; wrong kinds are reported as such.
bool read_string(Reader& r, std::string& out) {
  int c = r.ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.invalid_type(kExpectString);
  r.eat();
  return r.string(out);
}

// A string or null (absent).
bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.ws() == 'n') {
    r.eat();
    return r.ident("ull");
  }
  std::string s;
  if (!read_string(r, s)) return false;
  out = std::move(s);
  return true;
}

// Any value, null counting as absent.
bool read_optional_value(Reader& r, std::optional<json::Value>& out) {
  if (r.ws() == 'n') {
    r.eat();
    return r.ident("ull");
  }
  json::Value v;
  if (!r.value(v)) return false;
  out = std::move(v);
  return true;
}

bool read_field(Reader& r, std::size_t field, RpcRequest& req) {
  switch (field) {
    case 0:
      return read_optional_string(r, req.jsonrpc);
    case 1:
      return read_optional_value(r, req.id);
    case 2:
      return read_string(r, req.method);
    default:
      return r.value(req.params);
  }
}

// The object form: members in any order. Members other than the four are read as whole values
// (and dropped), so the body is held to the same rules everywhere.
bool read_members(Reader& r, RpcRequest& req) {
  std::array<bool, 4> seen{};
  std::string key;
  std::size_t field = 0;
  json::Value unknown;
  bool ok = r.members(
      [&] {
        key.clear();
        if (!r.string(key)) return false;
        field = 0;
        while (field < kFields.size() && kFields[field] != key) ++field;
        if (field < kFields.size() && seen[field]) {
          // The object's end is looked for (and eaten) before the fault's position is taken.
          if (r.ws() == '}') r.eat();
          return r.fail_data("duplicate field `" + key + "`");
        }
        return true;
      },
      [&] {
        r.push_key(&key);
        if (field < kFields.size()) {
          if (!read_field(r, field, req)) return false;
          seen[field] = true;
        } else if (!r.value(unknown)) {
          return false;
        }
        r.pop();
        return true;
      });
  if (!ok) return false;
  r.leave();
  if (!seen[2]) return r.fail_data("missing field `method`");
  return true;
}

// The array form: jsonrpc, id, method and optionally params, nothing after.
bool read_positional(Reader& r, RpcRequest& req) {
  std::size_t count = 0;
  bool ok = r.elements(
      [&](std::size_t index, int) {
        r.push_index(index);
        if (!read_field(r, index, req)) return false;
        r.pop();
        count = index + 1;
        return true;
      },
      kFields.size());
  if (!ok) return false;
  r.leave();
  if (count < 3) {
    return r.fail_data("invalid length " + std::to_string(count) +
                       ", expected struct RpcRequest with 4 elements");
  }
  return true;
}

bool read_request(Reader& r, RpcRequest& req) {
  int c = r.ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c == '{' || c == '[') {
    r.enter();
    r.eat();
    return c == '{' ? read_members(r, req) : read_positional(r, req);
  }
  return r.invalid_type("struct RpcRequest");
}

// --- The usual request, read without the general reader's bookkeeping ---------------------------
// An object of the four members in any order, each at most once, "method" among them; keys as
// written, without escapes; "jsonrpc" and "method" strings of ASCII without escapes or controls
// ("jsonrpc" also null); "id" such a string, a non-negative integer of at most 15 digits, or
// null; "params" any value, read by the general reader. Whatever is not of that shape is left to
// read_request, which reads the body again from its start: a body is accepted, and decoded,
// exactly as read_request alone would.

class Plain {
 public:
  explicit Plain(std::string_view body) : body_(body) {}

  bool read(RpcRequest& req) {
    if (next() != '{') return false;
    ++i_;
    std::array<bool, 4> seen{};
    for (;;) {
      if (next() != '"') return false;
      ++i_;
      std::string_view key;
      if (!simple_string(key)) return false;
      const std::size_t field = field_of(key);
      if (field == kFields.size() || seen[field]) return false;
      seen[field] = true;
      if (next() != ':') return false;
      ++i_;
      if (!value(field, req)) return false;
      const int c = next();
      ++i_;
      if (c == '}') break;
      if (c != ',') return false;
    }
    return seen[2];  // "method"
  }

 private:
  // The index of `key` in kFields, or its size when it is none of them.
  static std::size_t field_of(std::string_view key) {
    switch (key.size()) {
      case 2:
        return key == kFields[1] ? 1 : kFields.size();
      case 6:
        return key == kFields[2] ? 2 : key == kFields[3] ? 3 : kFields.size();
      case 7:
        return key == kFields[0] ? 0 : kFields.size();
      default:
        return kFields.size();
    }
  }

  // The next byte that is not blank, or -1 at the end.
  int next() {
    while (i_ < body_.size() && json::detail::is_blank(static_cast<unsigned char>(body_[i_]))) ++i_;
    return i_ < body_.size() ? static_cast<unsigned char>(body_[i_]) : -1;
  }

  // The rest of a string whose quote was eaten, when it is ASCII without escapes or controls (the
  // full reading would take its bytes as they stand).
  bool simple_string(std::string_view& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(body_.data());
    unsigned high = 0;
    const std::size_t end = json::detail::scan_run(bytes, i_, body_.size(), high);
    if (end == body_.size() || body_[end] != '"' || high != 0) return false;
    out = body_.substr(i_, end - i_);
    i_ = end + 1;
    return true;
  }

  bool null() {
    if (body_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  bool value(std::size_t field, RpcRequest& req) {
    const int c = next();
    std::string_view text;
    switch (field) {
      case 0:  // jsonrpc
        if (c == 'n') return null();
        if (c != '"') return false;
        ++i_;
        if (!simple_string(text)) return false;
        req.jsonrpc.emplace(text);
        return true;
      case 1:  // id
        if (c == 'n') return null();
        if (c == '"') {
          ++i_;
          if (!simple_string(text)) return false;
          req.id.emplace(text);
          return true;
        }
        return integer(req);
      case 2:  // method
        if (c != '"') return false;
        ++i_;
        if (!simple_string(text)) return false;
        req.method.assign(text);
        return true;
      default: {  // params: one level down, as inside the request's object
        Reader r(body_, i_);
        if (!r.enter() || !r.value(req.params)) return false;
        i_ = r.index();
        return true;
      }
    }
  }

  // A non-negative integer id of at most 15 digits, without a fraction or exponent (the byte
  // after it is checked by the caller: only ',' or '}' may follow).
  bool integer(RpcRequest& req) {
    const std::size_t start = i_;
    std::int64_t n = 0;
    while (i_ < body_.size() && body_[i_] >= '0' && body_[i_] <= '9') {
      if (i_ - start == 15) return false;  // a 16th digit
      n = n * 10 + (body_[i_++] - '0');
    }
    const std::size_t digits = i_ - start;
    if (digits == 0 || (digits > 1 && body_[start] == '0')) return false;
    req.id.emplace(n);
    return true;
  }

  std::string_view body_;
  std::size_t i_ = 0;
};

}  // namespace

namespace detail {

bool decode_plain(std::string_view body, RpcRequest& out) {
  return Plain(body).read(out);
}

Expected<RpcRequest, DecodeError> decode_in_full(std::string_view body) {
  Reader r(body);
  RpcRequest req;
  if (read_request(r, req)) return req;
  auto kind = r.data_error() ? DecodeError::Kind::Data : DecodeError::Kind::Syntax;
  return Unexpected{DecodeError{kind, r.take_error()}};
}

}  // namespace detail

Expected<RpcRequest, DecodeError> decode_rpc_request(std::string_view body) {
  // Decoded in the place it is returned from.
  Expected<RpcRequest, DecodeError> decoded{RpcRequest{}};
  if (!detail::decode_plain(body, *decoded)) decoded = detail::decode_in_full(body);
  return decoded;
}

}  // namespace zelk
