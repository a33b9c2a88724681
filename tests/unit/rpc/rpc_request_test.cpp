#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "rpc/request.hpp"
#include "support/label.hpp"
#include "support/near_inputs.hpp"

namespace zelk {
namespace {

using Kind = DecodeError::Kind;

struct FaultCase {
  std::string body;
  Kind kind;
  std::string described;
};

// Short printable labels keep the test names readable.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << zelk::test::label(c.body);
}

class DecodeFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(DecodeFaults, FirstFaultDecides) {
  const FaultCase& c = GetParam();
  auto r = decode_rpc_request(c.body);
  ASSERT_FALSE(r.has_value()) << c.body;
  EXPECT_EQ(r.error().kind, c.kind) << c.body;
  EXPECT_EQ(r.error().error.describe(), c.described) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Shape, DecodeFaults,
    testing::Values(
        FaultCase{"{\"method\":5}", Kind::Data,
                  "method: invalid type: integer `5`, expected a string at line 1 column 11"},
        // The type fault comes before the end of input is met.
        FaultCase{"{\"method\":5,", Kind::Data,
                  "method: invalid type: integer `5`, expected a string at line 1 column 11"},
        FaultCase{"{\"method\":-5}", Kind::Data,
                  "method: invalid type: integer `-5`, expected a string at line 1 column 12"},
        FaultCase{"{\"method\":1e16}", Kind::Data,
                  "method: invalid type: floating point `1e+16`, expected a string at line 1 "
                  "column 14"},
        FaultCase{"{\"method\":5.0}", Kind::Data,
                  "method: invalid type: floating point `5.0`, expected a string at line 1 "
                  "column 13"},
        FaultCase{"{\"method\": true }", Kind::Data,
                  "method: invalid type: boolean `true`, expected a string at line 1 column 15"},
        FaultCase{"{\"method\":null}", Kind::Data,
                  "method: invalid type: null, expected a string at line 1 column 14"},
        // Containers are named without being read: the position stays at the bracket.
        FaultCase{"{\"method\":{\"a\":", Kind::Data,
                  "method: invalid type: map, expected a string at line 1 column 10"},
        FaultCase{"{\"jsonrpc\":[1,2],\"method\":\"m\"}", Kind::Data,
                  "jsonrpc: invalid type: sequence, expected a string at line 1 column 11"},
        FaultCase{"{\"jsonrpc\":2,\"method\":\"x\"}", Kind::Data,
                  "jsonrpc: invalid type: integer `2`, expected a string at line 1 column 12"},
        FaultCase{"[{\"jsonrpc\":\"2.0\",\"method\":\"x\"}]", Kind::Data,
                  "[0]: invalid type: map, expected a string at line 1 column 1"},
        FaultCase{"[\"2.0\",1,7]", Kind::Data,
                  "[2]: invalid type: integer `7`, expected a string at line 1 column 10"},
        // Whole-body faults: positioned after the closing bracket is consumed, no path.
        FaultCase{"{}", Kind::Data, "missing field `method` at line 1 column 2"},
        FaultCase{"{\"id\":1,\"params\":[] }", Kind::Data,
                  "missing field `method` at line 1 column 21"},
        FaultCase{"[]", Kind::Data,
                  "invalid length 0, expected struct RpcRequest with 4 elements at line 1 column "
                  "2"},
        FaultCase{"[\"2.0\",1 ]", Kind::Data,
                  "invalid length 2, expected struct RpcRequest with 4 elements at line 1 column "
                  "10"},
        FaultCase{"{\"method\":\"a\",\"method\":\"b\"}", Kind::Data,
                  "duplicate field `method` at line 1 column 22"},
        FaultCase{"{\"method\":\"a\",\"method\" :\"b\"}", Kind::Data,
                  "duplicate field `method` at line 1 column 23"},
        FaultCase{"{\"id\":null,\"method\":\"a\",\"id\":2}", Kind::Data,
                  "duplicate field `id` at line 1 column 28"},
        FaultCase{"{\"params\":1,\"method\":\"a\",\"para\\u006ds\":2}", Kind::Data,
                  "duplicate field `params` at line 1 column 38"},
        FaultCase{"5", Kind::Data,
                  "invalid type: integer `5`, expected struct RpcRequest at line 1 column 1"},
        FaultCase{"null", Kind::Data,
                  "invalid type: null, expected struct RpcRequest at line 1 column 4"},
        // -0 is the integer 0 wherever a value is reported.
        FaultCase{"-0", Kind::Data,
                  "invalid type: integer `0`, expected struct RpcRequest at line 1 column 2"},
        FaultCase{"{\"method\":-0}", Kind::Data,
                  "method: invalid type: integer `0`, expected a string at line 1 column 12"},
        FaultCase{"[\"2.0\",1, -0 ]", Kind::Data,
                  "[2]: invalid type: integer `0`, expected a string at line 1 column 12"},
        FaultCase{"{\"method\":-0.0}", Kind::Data,
                  "method: invalid type: floating point `-0.0`, expected a string at line 1 "
                  "column 14"},
        // A string is quoted as its decoded text, nothing escaped again.
        FaultCase{"\"\\\"\"", Kind::Data,
                  "invalid type: string \"\"\", expected struct RpcRequest at line 1 column 4"},
        FaultCase{"\"\\\\\"", Kind::Data,
                  "invalid type: string \"\\\", expected struct RpcRequest at line 1 column 4"},
        FaultCase{"\"a\\\"b\\\\c\\n\\u0001\\u00ad\xC3\xA9\"", Kind::Data,
                  "invalid type: string \"a\"b\\c\n\x01\xC2\xAD\xC3\xA9\", expected struct "
                  "RpcRequest at line 1 column 25"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeFaults,
    testing::Values(
        FaultCase{"", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
        FaultCase{"x", Kind::Syntax, "expected value at line 1 column 1"},
        FaultCase{"nul", Kind::Syntax, "EOF while parsing a value at line 1 column 3"},
        FaultCase{"[", Kind::Syntax, "EOF while parsing a list at line 1 column 1"},
        FaultCase{"{\"method\"", Kind::Syntax, "EOF while parsing an object at line 1 column 9"},
        FaultCase{"{\"method\":", Kind::Syntax,
                  "method: EOF while parsing a value at line 1 column 10"},
        FaultCase{"{\"method\" 5}", Kind::Syntax, "expected `:` at line 1 column 11"},
        FaultCase{"{\"method\":\"m\" \"x\":1}", Kind::Syntax,
                  "expected `,` or `}` at line 1 column 15"},
        FaultCase{"{\"method\":\"m\",}", Kind::Syntax, "trailing comma at line 1 column 15"},
        FaultCase{"{\"method\":\"m\",5:1}", Kind::Syntax,
                  "key must be a string at line 1 column 15"},
        FaultCase{"{\"method\":\"\xFF\"}", Kind::Syntax,
                  "method: invalid unicode code point at line 1 column 13"},
        // A control character is positioned after it, wherever the string stands.
        FaultCase{"{\"method\":\"a\tb\"}", Kind::Syntax,
                  "method: control character (\\u0000-\\u001F) found while parsing a string at "
                  "line 1 column 13"},
        FaultCase{"{\"method\":\"m\",\"params\":{\"q\":\"\x1F\"}}", Kind::Syntax,
                  "params.q: control character (\\u0000-\\u001F) found while parsing a string "
                  "at line 1 column 30"},
        FaultCase{"{\"me\nthod\":1}", Kind::Syntax,
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                  "column 0"},
        FaultCase{"{\"method\":\"m\",\"params\":{\"query\":tru}}", Kind::Syntax,
                  "params.query: expected ident at line 1 column 36"},
        FaultCase{"{\"method\":\"m\",\"params\":{\"urls\":[\"a\",\"b\",-]}}", Kind::Syntax,
                  "params.urls[2]: invalid number at line 1 column 42"},
        // Separators belong to the enclosing array or object, not to an element.
        FaultCase{"{\"method\":\"m\",\"params\":{\"urls\":[\"a\",\"b\",5x]}}", Kind::Syntax,
                  "params.urls: expected `,` or `]` at line 1 column 42"},
        FaultCase{"{\"method\":\"m\",\"params\":{\"a\":1,}}", Kind::Syntax,
                  "params: trailing comma at line 1 column 31"},
        FaultCase{"{\"method\":\"m\",\"id\":[1,{\"a\":nul}]}", Kind::Syntax,
                  "id[1].a: expected ident at line 1 column 31"},
        FaultCase{"{\"method\":\"m\",\"params\":[1e400]}", Kind::Syntax,
                  "params[0]: number out of range at line 1 column 29"},
        FaultCase{"{\"method\":\"m\",\n\"params\":{\n\"a\":\"\\q\"}}", Kind::Syntax,
                  "params.a: invalid escape at line 3 column 7"},
        FaultCase{"[\"2.0\",1,\"m\",{},5]", Kind::Syntax,
                  "trailing characters at line 1 column 17"},
        FaultCase{"[\"2.0\",1,\"m\",{},]", Kind::Syntax, "trailing comma at line 1 column 17"},
        FaultCase{"[\"2.0\",1,\"m\",]", Kind::Syntax, "trailing comma at line 1 column 14"},
        FaultCase{"[\"2.0\",1,\"m\",{},", Kind::Syntax, "trailing characters at line 1 column 16"},
        FaultCase{"[\"2.0\" 1]", Kind::Syntax, "expected `,` or `]` at line 1 column 8"}));

// Members other than the four are read as whole JSON values under the rules of any other value
// (encoding, escapes, number range, nesting), the path naming the member and what lies inside.
INSTANTIATE_TEST_SUITE_P(
    Unknown, DecodeFaults,
    testing::Values(
        FaultCase{"{\"method\":\"m\",\"extra\":\"\xE9\"}", Kind::Syntax,
                  "extra: invalid unicode code point at line 1 column 25"},
        FaultCase{"{\"method\":\"m\",\"extra\":\"\t\"}", Kind::Syntax,
                  "extra: control character (\\u0000-\\u001F) found while parsing a string at "
                  "line 1 column 24"},
        FaultCase{"{\"method\":\"m\",\"x\":\"a\x01\"}", Kind::Syntax,
                  "x: control character (\\u0000-\\u001F) found while parsing a string at line "
                  "1 column 21"},
        FaultCase{"{\"method\":\"m\",\"x\":\"\\udc00\"}", Kind::Syntax,
                  "x: lone leading surrogate in hex escape at line 1 column 25"},
        FaultCase{"{\"method\":\"m\",\"x\":\"\\ud800\"}", Kind::Syntax,
                  "x: unexpected end of hex escape at line 1 column 26"},
        FaultCase{"{\"method\":\"m\",\"x\":{\"\xFF\":1}}", Kind::Syntax,
                  "x: invalid unicode code point at line 1 column 22"},
        FaultCase{"{\"method\":\"m\",\"x\":[0,1e400]}", Kind::Syntax,
                  "x[1]: number out of range at line 1 column 26"},
        // An empty name is still a part of the path, and a path of its own.
        FaultCase{"{\"method\":\"m\",\"\":tru}", Kind::Syntax,
                  ": expected ident at line 1 column 21"},
        FaultCase{"{\"method\":\"m\",\"\":{\"a\":tru}}", Kind::Syntax,
                  ".a: expected ident at line 1 column 26"},
        FaultCase{"{\"method\":\"m\",\"\":[{\"\":{\"\":[x]}}]}", Kind::Syntax,
                  "[0]..[0]: expected value at line 1 column 28"},
        FaultCase{"{\"method\":\"m\",\"x\":[1,2,}", Kind::Syntax,
                  "x[2]: expected value at line 1 column 24"},
        FaultCase{"{\"method\":\"m\",\"x\":[1 2]}", Kind::Syntax,
                  "x: expected `,` or `]` at line 1 column 22"},
        FaultCase{"{\"method\":\"m\",\"x\":{\"a\":1,}}", Kind::Syntax,
                  "x: trailing comma at line 1 column 26"},
        FaultCase{"{\"method\":\"m\",\"x\":{\"a\" 1}}", Kind::Syntax,
                  "x: expected `:` at line 1 column 24"},
        FaultCase{"{\"method\":\"m\",\"x\":[{\"a\":[", Kind::Syntax,
                  "x[0].a: EOF while parsing a list at line 1 column 25"},
        FaultCase{"{\"method\":\"m\",\"x\":[[1]", Kind::Syntax,
                  "x: EOF while parsing a list at line 1 column 22"},
        FaultCase{"{\"method\":\"m\",\"x\":\"a\\u12\"}", Kind::Syntax,
                  "x: invalid escape at line 1 column 26"},
        FaultCase{"{\"method\":\"m\",\"x\":1.}", Kind::Syntax,
                  "x: invalid number at line 1 column 21"},
        FaultCase{"{\"method\":\"m\",\"x\":1.", Kind::Syntax,
                  "x: EOF while parsing a value at line 1 column 20"},
        FaultCase{"{\"method\":\"m\",\"x\":-", Kind::Syntax,
                  "x: EOF while parsing a value at line 1 column 19"},
        FaultCase{"{\"method\":\"m\",\"x\":[1,2]", Kind::Syntax,
                  "EOF while parsing an object at line 1 column 23"},
        // A wrong type inside an unknown member is no fault: its value is any JSON.
        FaultCase{"{\"x\":{\"method\":5},\"method\":5}", Kind::Data,
                  "method: invalid type: integer `5`, expected a string at line 1 column 28"}));

TEST(DecodeRpcRequest, NestingCountsFromTheBody) {
  // The body object is level 1, so a member holds at most 126 levels: `params`, `id` and members
  // nobody reads alike.
  for (std::string member : {"params", "id", "x"}) {
    SCOPED_TRACE(member);
    const std::string head = "{\"method\":\"m\",\"" + member + "\":";
    auto body = [&](int levels) {
      return head + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto ok = decode_rpc_request(body(126));
    ASSERT_TRUE(ok.has_value()) << ok.error().error.describe();
    auto deep = decode_rpc_request(body(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind, Kind::Syntax);
    EXPECT_EQ(deep.error().error.message, "recursion limit exceeded");
    std::string path = member;
    for (int i = 0; i < 126; ++i) path += "[0]";
    EXPECT_EQ(deep.error().error.path, path);
    EXPECT_EQ(deep.error().error.column, head.size() + 127u);
  }
}

TEST(DecodeRpcRequest, DecodesBothForms) {
  struct Case {
    std::string body;
    std::string method;
    std::string jsonrpc;  // "-" when absent
    std::string id;       // written, "-" when absent
    std::string params;   // written
  };
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"exa.search\",\"params\":{\"q\":\"x\"}}",
       "exa.search", "2.0", "7", "{\"q\":\"x\"}"},
      {" {\"method\":\"m\"} trailing garbage is never read", "m", "-", "-", "null"},
      {"{\"jsonrpc\":null,\"id\":null,\"method\":\"m\",\"params\":null}", "m", "-", "-", "null"},
      {"{\"extra\":{\"deep\":[1,{\"a\":null}]},\"met\\u0068od\":\"m\",\"id\":\"s\"}", "m", "-",
       "\"s\"", "null"},
      {"{\"method\":\"m\",\"params\":{\"a\":1,\"a\":2,\"b\":{\"c\":1,\"c\":[]}}}", "m", "-", "-",
       "{\"a\":2,\"b\":{\"c\":[]}}"},
      {"[\"2.0\",1,\"m\",[1,2]]", "m", "2.0", "1", "[1,2]"},
      {"[null,null,\"m\"]", "m", "-", "-", "null"},
      {"[\"2.0\",{\"k\":[]},\"m\"] ]]", "m", "2.0", "{\"k\":[]}", "null"},
      // -0 is the integer 0 in every position; a fraction or exponent keeps it a double.
      {"{\"method\":\"ping.ping\",\"id\":-0}", "ping.ping", "-", "0", "null"},
      {"[\"2.0\",-0,\"m\",[-0,{\"a\":-0},-0.0,-0e0]]", "m", "2.0", "0", "[0,{\"a\":0},-0.0,-0.0]"},
      // Unknown members hold any well-formed value, however deep within the limit.
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') +
           ",\"method\":\"m\",\"y\":\"\xC3\xA9\\ud83d\\ude00\",\"z\":-1e300}",
       "m", "-", "-", "null"}};
  for (const Case& c : cases) {
    auto r = decode_rpc_request(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().error.describe();
    EXPECT_EQ(r->method, c.method) << c.body;
    EXPECT_EQ(r->jsonrpc.value_or("-"), c.jsonrpc) << c.body;
    EXPECT_EQ(r->id ? json::write(*r->id) : "-", c.id) << c.body;
    EXPECT_EQ(json::write(r->params), c.params) << c.body;
  }
}

// The quick reading of a usual request takes the bodies clients send, and whatever it takes reads
// the same in full: over a few bodies, every cut of them, and each with one byte changed to or put
// in of the bytes the grammar turns on.
void expect_read_alike(const std::string& body) {
  RpcRequest quick;
  if (!detail::decode_plain(body, quick)) return;
  auto full = detail::decode_in_full(body);
  ASSERT_TRUE(full.has_value()) << test::label(body) << ": " << full.error().error.describe();
  EXPECT_EQ(quick.method, full->method) << test::label(body);
  EXPECT_EQ(quick.jsonrpc, full->jsonrpc) << test::label(body);
  EXPECT_EQ(quick.id ? json::write(*quick.id) : "-", full->id ? json::write(*full->id) : "-")
      << test::label(body);
  EXPECT_EQ(quick.id ? int(quick.id->kind()) : -1, full->id ? int(full->id->kind()) : -1)
      << test::label(body);
  EXPECT_EQ(json::write(quick.params), json::write(full->params)) << test::label(body);
}

TEST(DecodeRpcRequest, UsualRequestsReadQuicklyAsInFull) {
  const std::vector<std::string> usual = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping.ping"})",
      R"({"jsonrpc":"2.0","id":"a-1","method":"exa.search","params":{"query":"x","num_results":3}})",
      " {\n\t\"method\" : \"m\" ,\r\"id\":null, \"jsonrpc\":null,\"params\":[1,\"\\u00e9\"]} x",
      R"({"id":0,"method":"","params":null})",
      R"({"id":123456789012345,"method":"m"})",
  };
  for (const std::string& body : usual) {
    RpcRequest quick;
    EXPECT_TRUE(detail::decode_plain(body, quick)) << test::label(body);
    expect_read_alike(body);
  }
  // Left to the full reading.
  const std::vector<std::string> other = {
      R"(["2.0",1,"ping.ping"])",
      R"({"id":1})",
      R"({"method":"m","method":"m"})",
      R"({"method":"m","extra":1})",
      R"({"method":"caf\u00e9"})",
      "{\"method\":\"caf\xC3\xA9\"}",
      R"({"method":"m","id":1234567890123456})",
      R"({"method":"m","id":85555455555555555555555})",
      R"({"method":"m","id":01})",
      R"({"method":"m","id":-1})",
      R"({"method":"m","id":1.5})",
      R"({"method":"m","id":true})",
      R"({"method":null})",
      R"({"method":"m",})",
  };
  for (const std::string& body : other) {
    RpcRequest quick;
    EXPECT_FALSE(detail::decode_plain(body, quick)) << test::label(body);
  }
  const std::string bytes = std::string("\0 \t\n\"\\:,{}[]0-9.enul\x7f\xc3", 22);
  for (const std::string& body : usual)
    test::for_each_near(body, bytes, [](const std::string& near) { expect_read_alike(near); });
}

}  // namespace
}  // namespace zelk
