// The one writer of JSON-RPC envelopes: exact bytes for each kind of id, result and failure, and
// the same bytes as the value tree's writer gives the envelope built as an object (members in
// key order).
#include "core/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

namespace json = zelk::json;
namespace jsonrpc = zelk::jsonrpc;

struct EnvelopeCase {
  const char* what;
  std::optional<json::Value> id;  // nullopt: no id at all
  std::optional<json::Value> result;
  std::int64_t code = 0;  // a failure when there is no result
  std::string message;
  std::string text;
};

// The envelope as an object, written by the value tree's writer.
std::string as_object(const EnvelopeCase& c) {
  json::Object o;
  if (c.result) {
    o.set("result", *c.result);
  } else {
    json::Object error;
    error.set("code", c.code);
    error.set("message", c.message);
    o.set("error", std::move(error));
  }
  o.set("id", c.id ? *c.id : json::Value());
  o.set("jsonrpc", "2.0");
  return json::write(o);
}

TEST(JsonRpcEnvelope, WritesEachIdResultAndFailureExactly) {
  json::Object nested;
  nested.set("b", json::Array{json::Value(1.5), json::Value(nullptr)});
  nested.set("a", "x");
  const std::vector<EnvelopeCase> cases = {
      {"number id, object result", json::Value(7), json::Value(nested), 0, "",
       R"({"id":7,"jsonrpc":"2.0","result":{"a":"x","b":[1.5,null]}})"},
      {"string id, scalar result", json::Value("r-1"), json::Value("s\"\n"), 0, "",
       R"({"id":"r-1","jsonrpc":"2.0","result":"s\"\n"})"},
      {"no id", std::nullopt, json::Value(json::Array{}), 0, "",
       R"({"id":null,"jsonrpc":"2.0","result":[]})"},
      {"null id", json::Value(), json::Value(false), 0, "",
       R"({"id":null,"jsonrpc":"2.0","result":false})"},
      {"array id, null result", json::Value(json::Array{json::Value(5)}), json::Value(), 0, "",
       R"({"id":[5],"jsonrpc":"2.0","result":null})"},
      {"id above int64", json::Value(std::uint64_t{18446744073709551615u}), json::Value(1), 0, "",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":1})"},
      {"failure", json::Value(3), std::nullopt, -32602, "Missing required parameter: 'query'",
       R"({"error":{"code":-32602,"message":"Missing required parameter: 'query'"},"id":3,"jsonrpc":"2.0"})"},
      {"failure without id, message with escapes", std::nullopt, std::nullopt, -32700,
       "Parse error: \"\x01\" \xc3\xa9",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse error: \\\"\\u0001\\\" \xc3\xa9\"},"
       "\"id\":null,\"jsonrpc\":\"2.0\"}"},
      {"failure with the widest codes", json::Value("a"), std::nullopt,
       std::numeric_limits<std::int64_t>::min(), "",
       R"({"error":{"code":-9223372036854775808,"message":""},"id":"a","jsonrpc":"2.0"})"},
      {"failure with a positive code", json::Value(0.5), std::nullopt,
       std::numeric_limits<std::int64_t>::max(), "m",
       R"({"error":{"code":9223372036854775807,"message":"m"},"id":0.5,"jsonrpc":"2.0"})"},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const json::Value* id = c.id ? &*c.id : nullptr;
    std::string out = "kept|";  // the writer appends
    if (c.result)
      jsonrpc::write_result(out, id, *c.result);
    else
      jsonrpc::write_error(out, id, c.code, c.message);
    EXPECT_EQ(out, "kept|" + c.text);
    EXPECT_EQ(c.text, as_object(c));
  }
}

TEST(JsonRpcEnvelope, AResultWrittenFromPartsGetsTheSameFrame) {
  const json::Value id("t");
  std::string out;
  jsonrpc::write_result_with(out, &id, [](std::string& o) { o += R"({"n":1})"; });
  EXPECT_EQ(out, R"({"id":"t","jsonrpc":"2.0","result":{"n":1}})");
  std::string same;
  json::Object result;
  result.set("n", 1);
  jsonrpc::write_result(same, &id, json::Value(std::move(result)));
  EXPECT_EQ(out, same);
}

}  // namespace
