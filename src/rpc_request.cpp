#include "rpc_request.hpp"

#include <array>

#include "json_reader.hpp"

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

// The object form: members in any order, unknown ones read past.
bool read_members(Reader& r, RpcRequest& req) {
  std::array<bool, 4> seen{};
  std::string key;
  for (bool first = true;; first = false) {
    int c = r.ws();
    if (c == '}') break;
    if (c < 0) return r.fail_peek("EOF while parsing an object");
    if (!first) {
      if (c != ',') return r.fail_peek("expected `,` or `}`");
      r.eat();
      c = r.ws();
    }
    if (c != '"') {
      if (c == '}') return r.fail_peek("trailing comma");
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.fail_peek("key must be a string");
    }
    r.eat();
    key.clear();
    if (!r.string(key)) return false;
    std::size_t field = 0;
    while (field < kFields.size() && kFields[field] != key) ++field;
    if (field < kFields.size() && seen[field]) {
      // The object's end is looked for (and eaten) before the fault's position is taken.
      if (r.ws() == '}') r.eat();
      return r.fail_data("duplicate field `" + key + "`");
    }
    c = r.ws();
    if (c != ':') return r.fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
    r.eat();
    r.push_key(&key);
    bool ok = field < kFields.size() ? read_field(r, field, req) : r.skip_value();
    if (!ok) return false;
    r.pop();
    if (field < kFields.size()) seen[field] = true;
  }
  r.eat();
  r.leave();
  if (!seen[2]) return r.fail_data("missing field `method`");
  return true;
}

// The array form: jsonrpc, id, method and optionally params, nothing after.
bool read_positional(Reader& r, RpcRequest& req) {
  for (std::size_t index = 0; index < kFields.size(); ++index) {
    int c = r.ws();
    if (c == ']') {
      if (index == 3) break;
      r.eat();
      return r.fail_data("invalid length " + std::to_string(index) +
                         ", expected struct RpcRequest with 4 elements");
    }
    if (c < 0) return r.fail_peek("EOF while parsing a list");
    if (index > 0) {
      if (c != ',') return r.fail_peek("expected `,` or `]`");
      r.eat();
      c = r.ws();
      if (c == ']') return r.fail_peek("trailing comma");
      if (c < 0) return r.fail_peek("EOF while parsing a value");
    }
    r.push_index(index);
    if (!read_field(r, index, req)) return false;
    r.pop();
  }
  int c = r.ws();
  if (c == ']') {
    r.eat();
    r.leave();
    return true;
  }
  if (c == ',') {
    r.eat();
    return r.fail_peek(r.ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return r.fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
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

}  // namespace

Expected<RpcRequest, DecodeError> decode_rpc_request(std::string_view body) {
  Reader r(body);
  RpcRequest req;
  if (read_request(r, req)) return req;
  auto kind = r.data_error() ? DecodeError::Kind::Data : DecodeError::Kind::Syntax;
  return Unexpected{DecodeError{kind, r.take_error()}};
}

}  // namespace zelk
