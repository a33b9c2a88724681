// /rpc body decoding: any bytes. A decoded request's id and params write out and read back to
// the same values, and whenever the same bytes also read as a JSON value, the request holds
// exactly that value's members (object form) or elements (array form). A body the quick reading of
// a usual request takes reads the same in full.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "rpc/request.hpp"

namespace {

using namespace zelk;

void writes_back(const json::Value& v, const char* what) {
  std::string text = json::write(v);
  auto again = json::parse(text, true);
  if (!again) fuzz::fail(what, again.error().describe() + " | " + text);
  fuzz::check(fuzz::same(v, *again), what, text);
}

// Null counts as absent for id and jsonrpc.
std::optional<json::Value> present(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

void compare(const RpcRequest& req, const json::Value& doc) {
  std::optional<json::Value> jsonrpc, id, method, params;
  if (doc.is_object()) {
    jsonrpc = present(doc.find("jsonrpc"));
    id = present(doc.find("id"));
    method = present(doc.find("method"));
    params = present(doc.find("params"));
  } else {
    fuzz::check(doc.is_array(), "decoded a request from a scalar");
    const auto& a = doc.as_array();
    fuzz::check(a.size() == 3 || a.size() == 4, "decoded an array of the wrong length");
    jsonrpc = present(&a[0]);
    id = present(&a[1]);
    method = a[2];
    if (a.size() == 4) params = present(&a[3]);
  }
  fuzz::check(method && method->is_string() && method->as_string() == req.method,
              "method differs from the document's");
  fuzz::check(jsonrpc.has_value() == req.jsonrpc.has_value(), "jsonrpc presence differs");
  if (jsonrpc)
    fuzz::check(jsonrpc->is_string() && jsonrpc->as_string() == *req.jsonrpc, "jsonrpc differs");
  fuzz::check(id.has_value() == req.id.has_value(), "id presence differs");
  if (id) fuzz::check(fuzz::same(*id, *req.id), "id differs", json::write(*id));
  fuzz::check(fuzz::same(params.value_or(json::Value()), req.params), "params differ");
}

// A body the quick reading takes reads the same in full.
void quick_reads_as_full(std::string_view body) {
  RpcRequest quick;
  if (!detail::decode_plain(body, quick)) return;
  auto full = detail::decode_in_full(body);
  if (!full) fuzz::fail("read quickly, refused in full", full.error().error.describe());
  fuzz::check(quick.method == full->method && quick.jsonrpc == full->jsonrpc &&
                  quick.id.has_value() == full->id.has_value() &&
                  (!quick.id || fuzz::same(*quick.id, *full->id)) &&
                  fuzz::same(quick.params, full->params),
              "read quickly otherwise than in full", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  quick_reads_as_full(body);
  auto decoded = decode_rpc_request(body);
  if (!decoded) {
    const auto& e = decoded.error().error;
    fuzz::check(!e.message.empty(), "decode error without a message");
    std::string text = e.describe();
    fuzz::check(fuzz::utf8_ok(text), "decode error text is not valid UTF-8", text);
    return 0;
  }
  const RpcRequest& req = *decoded;
  fuzz::check(fuzz::utf8_ok(req.method), "method is not valid UTF-8");
  if (req.jsonrpc) fuzz::check(fuzz::utf8_ok(*req.jsonrpc), "jsonrpc is not valid UTF-8");
  if (req.id) {
    fuzz::check(!req.id->is_null(), "a null id kept as present");
    writes_back(*req.id, "id does not write back");
  }
  writes_back(req.params, "params do not write back");
  // Every member is read as a whole value, so a decoded body always reads as one.
  auto doc = json::parse(body, false);
  if (!doc) fuzz::fail("decoded a body that does not read as JSON", doc.error().describe());
  compare(req, *doc);
  return 0;
}
