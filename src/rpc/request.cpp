#include "rpc/request.hpp"

#include <array>

#include "core/json_reader.hpp"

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

}  // namespace

Expected<RpcRequest, DecodeError> decode_rpc_request(std::string_view body) {
  Reader r(body);
  RpcRequest req;
  if (read_request(r, req)) return req;
  auto kind = r.data_error() ? DecodeError::Kind::Data : DecodeError::Kind::Syntax;
  return Unexpected{DecodeError{kind, r.take_error()}};
}

}  // namespace zelk
