/*
 * Turns a broker's OpenRPC document into the tool definitions an MCP host lists, and answers two
 * start-up questions about versions and service names. For each method entry the path is a filter
 * on its name, then an input schema gathered from the parameters, then an output schema wrapped
 * when it does not describe an object, then the finished definition. Schemas are copied with their
 * references expanded on the way, so a definition stands without the document. Nothing is shared
 * between calls, and an entry that does not fit is skipped rather than failing the whole document.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace zelk::mcp {

namespace {

constexpr int max_ref_depth = 32;  // a cycle of $refs stops here instead of looping

// The schema `name` under the document's components.schemas, or nullptr.
const json::Value* component_schema(const json::Value& document, std::string_view ref) {
  constexpr std::string_view prefix = "#/components/schemas/";
  // The rest of the reference is looked up as one member name: "#/components/schemas/Hit" finds
  // "Hit", while a path going deeper is searched for as a single name containing slashes.
  if (!ref.starts_with(prefix)) return nullptr;
  const json::Value* components = document.find("components");
  const json::Value* schemas = components ? components->find("schemas") : nullptr;
  return schemas ? schemas->find(ref.substr(prefix.size())) : nullptr;
}

// A copy of `schema` with every resolvable $ref replaced by what it names. A $ref that cannot
// be resolved (another document, a cycle) becomes the empty schema, which accepts anything:
// the host then checks less, never wrongly.
json::Value resolve_refs(const json::Value& schema, const json::Value& document, int depth) {
  if (schema.is_array()) {
    json::Array out;
    out.reserve(schema.as_array().size());
    for (const auto& v : schema.as_array()) out.push_back(resolve_refs(v, document, depth));
    return out;
  }
  if (!schema.is_object()) return schema;
  if (const std::string* ref = schema.find_string("$ref")) {
    const json::Value* target = component_schema(document, *ref);
    // Depth counts references followed, not nesting: 32 in a row are expanded and the 33rd becomes
    // the empty schema.
    if (!target || depth >= max_ref_depth) return json::Object{};
    // The target replaces the whole object, so members standing beside $ref are dropped.
    return resolve_refs(*target, document, depth + 1);
  }
  json::Object out;
  out.reserve(schema.as_object().size());
  for (const auto& m : schema.as_object().members())
    out.append_sorted(m.key, resolve_refs(m.value, document, depth));
  return out;
}

// "Zelk Broker SerpAPI" -> "SerpAPI"; the service name itself when the title is missing.
std::string provider_label(std::string_view service, const json::Value& document) {
  const json::Value* info = document.find("info");
  const std::string* title = info ? info->find_string("title") : nullptr;
  if (!title) return std::string(service);
  std::string_view t = *title;
  constexpr std::string_view prefix = "Zelk Broker ";
  // A title that is nothing but the prefix is kept whole, so the label does not end up empty.
  if (t.starts_with(prefix) && t.size() > prefix.size()) t.remove_prefix(prefix.size());
  return std::string(t);
}

// The tool of one method entry; false when the entry is not one of the service's own methods.
bool tool_from_method(std::string_view service, const std::string& label, const json::Value& entry,
                      const json::Value& document, Tool& tool) {
  const std::string* method = entry.find_string("name");
  // The length test comes first: it keeps the index of the dot in range and the operation
  // non-empty. For "exa", "exa.search" passes, while "exa." and "rpc.discover" do not.
  if (!method || method->size() <= service.size() + 1 || !method->starts_with(service) ||
      (*method)[service.size()] != '.')
    return false;
  std::string operation = method->substr(service.size() + 1);

  json::Object properties;
  json::Array required;
  if (const json::Value* params = entry.find("params"); params && params->is_array()) {
    for (const auto& p : params->as_array()) {
      const std::string* name = p.find_string("name");
      if (!name) continue;
      const json::Value* schema = p.find("schema");
      properties.set(*name, schema ? resolve_refs(*schema, document, 0) : json::Object{});
      // Only a literal true makes a parameter required; an absent or non-boolean member leaves it
      // optional.
      if (const json::Value* r = p.find("required"); r && r->is_bool() && r->as_bool())
        required.emplace_back(*name);
    }
  }
  json::Object input;
  input.set("type", "object");
  input.set("properties", std::move(properties));
  if (!required.empty()) input.set("required", std::move(required));

  // MCP wants an object schema; anything else describes the value under "result".
  const json::Value* result = entry.find("result");
  const json::Value* result_schema = result ? result->find("schema") : nullptr;
  // References are resolved before the type is looked at, so a result that merely refers to an
  // object schema is not wrapped. A missing schema has no type and therefore is.
  json::Value output =
      result_schema ? resolve_refs(*result_schema, document, 0) : json::Value(json::Object{});
  const std::string* type = output.find_string("type");
  tool.wrapped = !type || *type != "object";
  if (tool.wrapped) {
    json::Object wrapper;
    wrapper.set("type", "object");
    json::Object props;
    props.set("result", std::move(output));
    wrapper.set("properties", std::move(props));
    wrapper.set("required", json::Array{json::Value("result")});
    output = std::move(wrapper);
  }

  tool.method = *method;
  tool.name = std::string(service) + "_" + operation;
  std::string title = label + " " + operation;
  // Replacement starts after the label, whose own underscores stay: "SerpAPI" with "search_news"
  // gives "SerpAPI search news".
  std::replace(title.begin() + static_cast<std::ptrdiff_t>(label.size()), title.end(), '_', ' ');

  json::Object annotations;
  annotations.set("openWorldHint", true);
  annotations.set("readOnlyHint", true);
  annotations.set("title", title);
  json::Object def;
  def.set("annotations", std::move(annotations));
  if (const std::string* d = entry.find_string("description")) def.set("description", *d);
  def.set("inputSchema", std::move(input));
  def.set("name", tool.name);
  def.set("outputSchema", std::move(output));
  def.set("title", std::move(title));
  tool.definition = std::move(def);
  return true;
}

}  // namespace

Expected<std::vector<Tool>, std::string> tools_from_document(std::string_view service,
                                                             const json::Value& document) {
  const json::Value* methods = document.find("methods");
  // Only a missing or non-array list is an error; a list without a fitting method gives an empty
  // vector.
  if (!methods || !methods->is_array()) return Unexpected(std::string("no method list"));
  std::string label = provider_label(service, document);
  std::vector<Tool> tools;
  for (const auto& entry : methods->as_array()) {
    Tool tool;
    if (tool_from_method(service, label, entry, document, tool)) tools.push_back(std::move(tool));
  }
  return tools;
}

std::string_view negotiate_version(const json::Value* requested) {
  if (requested && requested->is_string()) {
    // The view returned is the table's own entry, not the client's string, so it stays valid after
    // the request is gone.
    for (std::string_view v : protocol_versions)
      if (requested->as_string() == v) return v;
  }
  return protocol_versions.front();
}

Expected<std::vector<std::string>, std::string> parse_service_list(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = list.find(',');
    // Without a comma the count is npos and the whole remainder is taken. Names are not trimmed,
    // and "exa," leaves an empty last name that is looked up like the others.
    std::string_view name = list.substr(0, comma);
    if (std::find(broker_services.begin(), broker_services.end(), name) == broker_services.end())
      return Unexpected("unknown service '" + std::string(name) + "' (known: " + provider_list() +
                        ")");
    if (std::find(out.begin(), out.end(), name) != out.end())
      return Unexpected("service '" + std::string(name) + "' named twice");
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  assert(!out.empty());
  return out;
}

}  // namespace zelk::mcp
