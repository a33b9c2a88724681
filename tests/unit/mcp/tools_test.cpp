// zelk-mcp's tools as it builds them from OpenRPC documents, the protocol versions it
// negotiates and the service lists it reads.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace json = zelk::json;
namespace mcp = zelk::mcp;

namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().describe());
  return std::move(*v);
}

TEST(McpTools, BuiltFromEachMethodOfTheDocument) {
  // One own method with a $ref result, one with a non-object result, a foreign and the
  // discovery method (neither is a tool).
  json::Value doc = parse(R"({
    "info": {"title": "Zelk Broker Demo"},
    "methods": [
      {"name": "demo.find_items", "description": "Finds items",
       "params": [{"name": "q", "required": true, "schema": {"$ref": "#/components/schemas/Q"}},
                  {"name": "n", "required": false, "schema": {"type": "integer"}}],
       "result": {"name": "result", "schema": {"$ref": "#/components/schemas/Items"}}},
      {"name": "demo.count", "params": [],
       "result": {"name": "result", "schema": {"type": "integer"}}},
      {"name": "other.search", "params": [], "result": {"name": "r", "schema": {"type": "object"}}},
      {"name": "rpc.discover", "params": [], "result": {"name": "spec", "schema": {"type": "object"}}}
    ],
    "components": {"schemas": {
      "Q": {"type": "string"},
      "Items": {"type": "object", "properties": {"items": {"type": "array", "items": {"$ref": "#/components/schemas/Item"}}}},
      "Item": {"type": "object", "properties": {"loop": {"$ref": "#/components/schemas/Item"}, "gone": {"$ref": "#/nowhere"}}}
    }}
  })");
  auto tools = mcp::tools_from_document("demo", doc);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  const mcp::Tool& find = tools->at(0);
  EXPECT_EQ(find.name, "demo_find_items");
  EXPECT_EQ(find.method, "demo.find_items");
  EXPECT_FALSE(find.wrapped);
  const json::Value& def = find.definition;
  EXPECT_EQ(
      json::write(*def.find("inputSchema")),
      R"({"properties":{"n":{"type":"integer"},"q":{"type":"string"}},"required":["q"],"type":"object"})");
  EXPECT_EQ(*def.find_string("title"), "Demo find items");
  EXPECT_EQ(*def.find_string("description"), "Finds items");
  EXPECT_EQ(json::write(*def.find("annotations")),
            R"({"openWorldHint":true,"readOnlyHint":true,"title":"Demo find items"})");
  // References resolved in place; a cycle ends in the empty schema, as does an unknown target.
  std::string out = json::write(*def.find("outputSchema"));
  EXPECT_EQ(out.find("$ref"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("items":{"properties":{"gone":{},"loop":{"properties":)"),
            std::string::npos)
      << out;

  const mcp::Tool& count = tools->at(1);
  EXPECT_TRUE(count.wrapped);
  EXPECT_EQ(
      json::write(*count.definition.find("outputSchema")),
      R"({"properties":{"result":{"type":"integer"}},"required":["result"],"type":"object"})");
  EXPECT_EQ(json::write(*count.definition.find("inputSchema")),
            R"({"properties":{},"type":"object"})");

  EXPECT_FALSE(mcp::tools_from_document("demo", parse(R"({"methods":{}})")));
}

TEST(McpTools, VersionsAndServiceLists) {
  for (auto [asked, answer] :
       std::vector<std::pair<const char*, const char*>>{{R"("2025-11-25")", "2025-11-25"},
                                                        {R"("2025-06-18")", "2025-06-18"},
                                                        {R"("2025-03-26")", "2025-03-26"},
                                                        {R"("2024-11-05")", "2024-11-05"},
                                                        {R"("2024-10-07")", "2025-11-25"},
                                                        {R"("")", "2025-11-25"},
                                                        {"20241105", "2025-11-25"}}) {
    json::Value v = parse(asked);
    EXPECT_EQ(mcp::negotiate_version(&v), answer) << asked;
  }
  EXPECT_EQ(mcp::negotiate_version(nullptr), "2025-11-25");

  auto ok = mcp::parse_service_list("serper,exa");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"serper", "exa"}));
  for (const char* bad : {"", "exa,", "ping", "exa,exa", "Exa", "exa serper"})
    EXPECT_FALSE(mcp::parse_service_list(bad)) << bad;
}

}  // namespace
