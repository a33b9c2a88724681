// The OpenRPC documents, one file each (src/brokers/ping.openrpc.json and
// src/brokers/providers/<name>.openrpc.json) embedded at build time: the embedded bytes (and
// those each socket serves, system/openrpc_documents_served_test.cpp) are the file's, and the
// file's are the reviewed ones (their SHA-256);
// each document is read back line by line and held against the tables below (method and param
// names, order, types, required flags, which schemas carry a description) and the layout the
// documents are served in.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/broker.hpp"
#include "brokers/ping.hpp"
#include "core/json.hpp"
#include "rpc/outcome.hpp"

namespace {

namespace json = zelk::json;
using zelk::ServiceInfo;

// ---------------------------------------------------------------------------------------------
// Expected contents. The texts of methods, params and result properties are the files' own: the
// tables say only where a description stands.

constexpr std::string_view kDash = "\xE2\x80\x94";  // U+2014 in UTF-8

struct Param {
  std::string name;
  bool required;
  std::string type;
  std::string items = {};  // item type when `type` is "array"
};

// A result property; an "array" property holds objects whose properties are the method's
// `items`.
struct Field {
  std::string name;
  std::string type;
  bool described = false;  // the schema carries a description
};

struct Method {
  std::string name;
  std::vector<Param> params;
  std::vector<Field> result;
  std::vector<Field> items = {};
};

struct Service {
  std::string module;
  const ServiceInfo* info;
  std::string file;    // below src/
  std::string sha256;  // of the file's bytes
  std::string name;
  std::string title;
  std::string manifest;
  std::string description;
  std::vector<Method> methods;
};

const Param kNumResults{"num_results", false, "integer"};

std::vector<Field> strings(std::vector<std::string> names) {
  std::vector<Field> out;
  for (auto& n : names) out.push_back({n, "string"});
  return out;
}

// SerpAPI and serper.dev describe the same three searches.
std::vector<Method> google_methods(const std::string& prefix) {
  const std::vector<Field> results{{"results", "array"}};
  return {
      {prefix + ".search",
       {{"query", true, "string"}, kNumResults},
       results,
       strings({"title", "url", "snippet"})},
      {prefix + ".search_images",
       {{"query", true, "string"}, kNumResults},
       results,
       strings({"title", "image_url", "source"})},
      {prefix + ".search_news",
       {{"query", true, "string"}, kNumResults},
       results,
       strings({"title", "url", "source", "date"})},
  };
}

const std::vector<Field> kScrapeResult{
    {"content", "string", true},
    {"status_code", "integer", true},
};

std::string dashed(std::string_view head, std::string_view tail) {
  return std::string(head) + " " + std::string(kDash) + " " + std::string(tail);
}

std::vector<Service> services() {
  return {
      {"ping",
       &zelk::ping::info,
       "brokers/ping.openrpc.json",
       "0497671c0ba9fe6325aed711ae185bfec9e4edddce9ed5a8dbfeb6e28dc31ba8",
       "zelk_broker_ping",
       "Zelk Broker Ping",
       "Ping/pong health-check service for testing and monitoring",
       "Ping/pong health-check service for testing and monitoring",
       {{"ping.ping",
         {{"message", false, "string"}},
         {{"pong", "boolean"}, {"timestamp", "string", true}, {"message", "string", true}}}}},
      {"exa",
       &zelk::exa::provider.info,
       "brokers/providers/exa.openrpc.json",
       "850560205f215a83e1b203fe7403c98835c1bd15a54d1b491f1c250e92bd40fb",
       "zelk_broker_exa",
       "Zelk Broker Exa",
       "AI-powered semantic search via exa.ai",
       "AI-powered semantic search and content retrieval via exa.ai",
       {{"exa.search",
         {{"query", true, "string"}, kNumResults, {"use_autoprompt", false, "boolean"}},
         {{"results", "array"}},
         {{"title", "string"}, {"url", "string"}, {"score", "number"}}},
        {"exa.get_content",
         {{"urls", true, "array", "string"}},
         {{"results", "array"}},
         strings({"url", "title", "text"})}}},
      {"serpapi", &zelk::serpapi::provider.info, "brokers/providers/serpapi.openrpc.json",
       "a8485154080f3ce21fcb789b5a75e435957702e86a2fefc0152d43435561b170", "zelk_broker_serpapi",
       "Zelk Broker SerpAPI", "Google search via SerpAPI",
       dashed("Google search via SerpAPI", "web, image, and news search"),
       google_methods("serpapi")},
      {"serper", &zelk::serper::provider.info, "brokers/providers/serper.openrpc.json",
       "e4e7e4b7ea5a8b97d13424eb07853540cc11c8f7bcb37712a0dd3faf393a2607", "zelk_broker_serper",
       "Zelk Broker Serper", "Google search via serper.dev",
       dashed("Google search via serper.dev", "web, image, and news search"),
       google_methods("serper")},
      {"scraperapi",
       &zelk::scraperapi::provider.info,
       "brokers/providers/scraperapi.openrpc.json",
       "49e7cf41a58bcaaf0c0ab893fbf9f87279f134f89d12b8cea265b14a73ba32a2",
       "zelk_broker_scraperapi",
       "Zelk Broker ScraperAPI",
       "Web scraping via ScraperAPI",
       "Web scraping via ScraperAPI with JavaScript rendering and geo-targeting",
       {{"scraperapi.scrape",
         {{"url", true, "string"}, {"render_js", false, "boolean"}, {"country", false, "string"}},
         kScrapeResult}}},
      {"scrapfly",
       &zelk::scrapfly::provider.info,
       "brokers/providers/scrapfly.openrpc.json",
       "e349ec22d049a9a6a89b6c03e6983471a871a0cde37774e944699358b590ad86",
       "zelk_broker_scrapfly",
       "Zelk Broker Scrapfly",
       "Web scraping via scrapfly.io with anti-bot bypass",
       "Advanced web scraping via scrapfly.io with anti-bot bypass and JS rendering",
       {{"scrapfly.scrape",
         {{"url", true, "string"},
          {"render_js", false, "boolean"},
          {"country", false, "string"},
          {"proxy_pool", false, "string"}},
         kScrapeResult}}},
  };
}

// ---------------------------------------------------------------------------------------------
// Reading a document into lines and a tree of lines.

struct Line {
  std::size_t number = 0;  // 1-based
  std::size_t indent = 0;
  std::string_view key;   // empty for an array element
  std::string_view body;  // after `"key": `, without the trailing comma
  bool comma = false;
};

struct Node {
  const Line* line = nullptr;
  const Line* closer = nullptr;  // for an opening line
  std::vector<Node> children;
};

bool opens(const Line& l) {
  return l.body == "{" || l.body == "[";
}
bool closes(const Line& l) {
  return l.key.empty() && (l.body == "}" || l.body == "]");
}
// The line that ends the node: its closer, or the line itself for a one-line entry.
const Line& last_line(const Node& n) {
  return n.closer ? *n.closer : *n.line;
}

struct Report {
  std::vector<std::string> problems;
  void add(std::size_t line, const std::string& what) {
    problems.push_back("line " + std::to_string(line) + ": " + what);
  }
  void add(const std::string& what) { problems.push_back(what); }
};

// Blanks only after ": " and ", ", no other whitespace or control bytes, every string closed.
void check_spacing(const Line& l, std::string_view text, Report& r) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (in_string) {
      if (byte < 0x20) r.add(l.number, "control byte inside a string");
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    const bool last = i + 1 == text.size();
    const auto single_blank_follows = [&] {
      return i + 2 < text.size() && text[i + 1] == ' ' && text[i + 2] != ' ';
    };
    switch (c) {
      case '"':
        in_string = true;
        break;
      case ':':
        if (i == 0 || text[i - 1] != '"') r.add(l.number, "':' not right after a key");
        if (!single_blank_follows()) r.add(l.number, "a key must be followed by \": \"");
        break;
      case ',':
        if (!last && !single_blank_follows()) r.add(l.number, "',' inside a line needs one blank");
        break;
      case ' ':
        if (i == 0 || (text[i - 1] != ':' && text[i - 1] != ','))
          r.add(l.number, "blank outside \": \" and \", \"");
        break;
      default:
        if (std::string_view("{}[]-+.").find(c) == std::string_view::npos &&
            !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z'))
          r.add(l.number, std::string("unexpected character '") + c + "'");
    }
  }
  if (in_string) r.add(l.number, "string not closed on its line");
}

std::vector<Line> split_lines(std::string_view text, Report& r) {
  std::vector<Line> lines;
  if (text.size() < 2 || text.substr(text.size() - 2) != "}\n") {
    r.add("the text must end with \"}\" and one line feed");
  }
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    Line l;
    l.number = ++number;
    if (raw.empty()) {
      r.add(l.number, "empty line");
      continue;
    }
    if (raw.find('\t') != std::string_view::npos) r.add(l.number, "tab");
    if (raw.back() == ' ' || raw.back() == '\r') r.add(l.number, "trailing blank");
    l.indent = raw.find_first_not_of(' ');
    if (l.indent == std::string_view::npos) continue;
    if (l.indent % 2 != 0) r.add(l.number, "indentation is not a multiple of two");
    std::string_view text_part = raw.substr(l.indent);
    check_spacing(l, text_part, r);
    if (text_part.back() == ',') {
      l.comma = true;
      text_part.remove_suffix(1);
    }
    // A key is a leading string directly followed by ": ".
    if (text_part.size() > 1 && text_part.front() == '"') {
      std::size_t close = 1;
      while (close < text_part.size() && text_part[close] != '"')
        close += text_part[close] == '\\' ? 2 : 1;
      if (text_part.substr(close + 1, 2) == ": ") {
        l.key = text_part.substr(1, close - 1);
        text_part.remove_prefix(close + 3);
      }
    }
    l.body = text_part;
    lines.push_back(l);
  }
  return lines;
}

// Reads the node starting at lines[pos]; an opening line takes every following line indented by
// two more, up to its closer at its own indentation.
Node read_node(const std::vector<Line>& lines, std::size_t& pos, Report& r) {
  const Line& l = lines[pos++];
  Node n;
  n.line = &l;
  if (!opens(l)) return n;
  if (l.comma) r.add(l.number, "comma after an opening bracket");
  const bool object = l.body == "{";
  const std::string_view closing = object ? "}" : "]";
  while (true) {
    if (pos >= lines.size()) {
      r.add(l.number, "never closed");
      return n;
    }
    const Line& c = lines[pos];
    if (closes(c)) {
      ++pos;
      if (c.indent != l.indent) r.add(c.number, "closer not at the indentation of its opener");
      if (c.body != closing) r.add(c.number, "mismatched closer");
      n.closer = &c;
      break;
    }
    if (c.indent <= l.indent) {
      r.add(c.number, "expected the closer of line " + std::to_string(l.number));
      return n;
    }
    if (c.indent != l.indent + 2) r.add(c.number, "indentation must grow by exactly two");
    if (object == c.key.empty())
      r.add(c.number, object ? "object member without a key" : "array element with a key");
    n.children.push_back(read_node(lines, pos, r));
  }
  if (n.children.empty()) r.add(l.number, "an empty container is written on one line");
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const Line& end = last_line(n.children[i]);
    const bool more = i + 1 < n.children.size();
    if (end.comma != more)
      r.add(end.number,
            more ? "missing comma before the next element" : "comma after the last element");
  }
  return n;
}

// Keys of a one-line entry in the order they are written.
std::vector<std::string> keys_in_line(std::string_view body) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '"') continue;
    std::size_t close = i + 1;
    while (close < body.size() && body[close] != '"') close += body[close] == '\\' ? 2 : 1;
    if (close + 1 < body.size() && body[close + 1] == ':')
      keys.emplace_back(body.substr(i + 1, close - i - 1));
    i = close;
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Holding the tree against the tables.

json::Value object(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members) o.set(k, std::move(v));
  return o;
}

json::Value schema(const std::string& type, const std::string& items,
                   const std::string& description) {
  json::Object o;
  o.set("type", type);
  if (!items.empty()) o.set("items", object({{"type", items}}));
  if (!description.empty()) o.set("description", description);
  return o;
}

std::vector<std::string> schema_keys(const std::string& items, bool described) {
  std::vector<std::string> keys{"type"};
  if (!items.empty()) keys.insert(keys.end(), {"items", "type"});
  if (described) keys.push_back("description");
  return keys;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

class Checker {
 public:
  explicit Checker(Report& r) : r_(r) {}

  void document(const Node& root, const Service& s) {
    const Line& top = *root.line;
    if (top.number != 1 || top.indent != 0 || !top.key.empty() || top.body != "{")
      r_.add(top.number, "the document must open with \"{\" on its first line");
    if (root.closer && root.closer->comma) r_.add(root.closer->number, "comma after the document");
    if (!members(root, {"openrpc", "info", "servers", "methods"})) return;
    string_leaf(root.children[0], "1.2.6");

    const Node& info = root.children[1];
    if (members(info, {"title", "version", "description"})) {
      string_leaf(info.children[0], s.title);
      string_leaf(info.children[1], "0.1.0");
      string_leaf(info.children[2], s.description);
    }

    const Node& servers = root.children[2];
    if (elements(servers, 1)) {
      one_line(servers.children[0], {"url"},
               object({{"url", "unix://~/zelk/var/sockets/" + s.name + ".sock"}}));
    }

    const Node& methods = root.children[3];
    if (!elements(methods, s.methods.size() + 1)) return;
    for (std::size_t i = 0; i < s.methods.size(); ++i) method(methods.children[i], s.methods[i]);
    discover(methods.children.back());
  }

 private:
  // An object spread over lines whose members carry exactly `keys`, in order.
  bool members(const Node& n, const std::vector<std::string>& keys) {
    const Line& l = *n.line;
    if (l.body != "{") {
      r_.add(l.number, "expected an object spread over lines with " + joined(keys));
      return false;
    }
    std::vector<std::string> got;
    for (auto& c : n.children) got.emplace_back(c.line->key);
    if (got != keys) {
      r_.add(l.number, "members " + joined(got) + ", expected " + joined(keys));
      return false;
    }
    return true;
  }

  // An array spread over lines with `count` elements.
  bool elements(const Node& n, std::size_t count) {
    const Line& l = *n.line;
    if (l.body != "[" || n.children.size() != count) {
      r_.add(l.number,
             "expected an array spread over lines with " + std::to_string(count) + " elements");
      return false;
    }
    return true;
  }

  // A string member written as is: no escapes in any of the texts here.
  void string_leaf(const Node& n, const std::string& expected) {
    const Line& l = *n.line;
    if (l.body != "\"" + expected + "\"")
      r_.add(l.number, "\"" + std::string(l.key) + "\" should be \"" + expected + "\"");
  }

  // A text member of the file's own: a plain string, not empty.
  void text_leaf(const Node& n) {
    const Line& l = *n.line;
    if (l.body.size() < 3 || l.body.front() != '"' || l.body.back() != '"' ||
        l.body.find_first_of("\\\"", 1) != l.body.size() - 1)
      r_.add(l.number, "\"" + std::string(l.key) + "\" should be a plain, non-empty string");
  }

  // The description of the one-line schema in `n` (its `member` when given): the file's own text,
  // which must be there and not empty. Empty when it is missing.
  std::string description_in(const Node& n, const char* member) {
    const Line& l = *n.line;
    auto parsed = json::parse(l.body);
    if (!parsed) return {};  // one_line reports it
    const json::Value* schema = member ? parsed->find(member) : &*parsed;
    const std::string* text = schema ? schema->find_string("description") : nullptr;
    if (!text || text->empty()) {
      r_.add(l.number, "a description is expected here");
      return {};
    }
    return *text;
  }

  // A one-line entry: its keys in written order and its value.
  void one_line(const Node& n, const std::vector<std::string>& keys, const json::Value& value) {
    const Line& l = *n.line;
    if (opens(l)) {
      r_.add(l.number, "this entry is written on one line");
      return;
    }
    if (keys_in_line(l.body) != keys)
      r_.add(l.number, "keys " + joined(keys_in_line(l.body)) + ", expected " + joined(keys));
    auto parsed = json::parse(l.body);
    if (!parsed) {
      r_.add(l.number, "not one complete JSON value");
    } else if (!(*parsed == value)) {
      r_.add(l.number, "value differs from the table: " + std::string(l.body));
    }
  }

  void method(const Node& n, const Method& m) {
    if (!members(n, {"name", "description", "params", "result"})) return;
    string_leaf(n.children[0], m.name);
    text_leaf(n.children[1]);

    const Node& params = n.children[2];
    if (m.params.empty()) {
      if (params.line->body != "[]") r_.add(params.line->number, "empty params are written []");
    } else if (elements(params, m.params.size())) {
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        std::vector<std::string> keys{"name", "required", "schema"};
        for (auto& k : schema_keys(p.items, true)) keys.push_back(k);
        const std::string description = description_in(params.children[i], "schema");
        one_line(params.children[i], keys,
                 object({{"name", p.name},
                         {"required", p.required},
                         {"schema", schema(p.type, p.items, description)}}));
      }
    }

    const Node& result = n.children[3];
    if (!members(result, {"name", "schema"})) return;
    string_leaf(result.children[0], "result");
    properties_schema(result.children[1], m.result, m.items);
  }

  // {"type": "object", "properties": {...}} spread over lines.
  void properties_schema(const Node& n, const std::vector<Field>& fields,
                         const std::vector<Field>& items) {
    if (!members(n, {"type", "properties"})) return;
    string_leaf(n.children[0], "object");
    const Node& props = n.children[1];
    std::vector<std::string> names;
    for (auto& f : fields) names.push_back(f.name);
    if (!members(props, names)) return;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      const Node& p = props.children[i];
      if (f.type == "array") {
        if (!members(p, {"type", "items"})) continue;
        string_leaf(p.children[0], "array");
        properties_schema(p.children[1], items, {});
      } else {
        const std::string description = f.described ? description_in(p, nullptr) : "";
        one_line(p, schema_keys("", f.described), schema(f.type, "", description));
      }
    }
  }

  void discover(const Node& n) {
    if (!members(n, {"name", "description", "params", "result"})) return;
    string_leaf(n.children[0], "rpc.discover");
    string_leaf(n.children[1], "Returns the OpenRPC specification for this service");
    if (n.children[2].line->body != "[]")
      r_.add(n.children[2].line->number, "empty params are written []");
    one_line(n.children[3], {"name", "schema", "type"},
             object({{"name", "spec"}, {"schema", object({{"type", "object"}})}}));
  }

  Report& r_;
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every fault found in `text` read as the document of `s`; empty when it is right.
std::vector<std::string> check_document(std::string_view text, const Service& s) {
  Report r;
  auto parsed = json::parse(text);
  if (!parsed) {
    r.add("not JSON: " + parsed.error().describe());
  } else if (!parsed->is_object()) {
    r.add("not a JSON object");
  }

  // The dash is the only text outside ASCII, and it is stored as UTF-8, not escaped.
  if (count(text, kDash) != count(s.description, kDash))
    r.add("U+2014 must appear exactly where the description has it");
  std::size_t high = 0;
  for (char c : text) high += static_cast<unsigned char>(c) >= 0x80;
  if (high != kDash.size() * count(text, kDash)) r.add("bytes outside ASCII other than U+2014");

  const std::vector<Line> lines = split_lines(text, r);
  if (lines.empty()) {
    r.add("no lines");
    return r.problems;
  }
  std::size_t pos = 0;
  const Node root = read_node(lines, pos, r);
  if (pos != lines.size()) r.add(lines[pos].number, "text after the document");
  Checker(r).document(root, s);
  return r.problems;
}

std::string listed(const std::vector<std::string>& problems) {
  std::string out;
  for (auto& p : problems) out += "\n  " + p;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The stored documents.

void PrintTo(const Service& s, std::ostream* os) {
  *os << s.module;
}

class OpenRpcDocument : public testing::TestWithParam<Service> {};

TEST_P(OpenRpcDocument, ServiceInfoTexts) {
  const Service& s = GetParam();
  EXPECT_EQ(s.info->name, s.name);
  EXPECT_EQ(s.info->title, s.title);
  EXPECT_EQ(s.info->manifest_description, s.manifest);
}

// The bytes of a document's file, read from the source tree.
std::string file_bytes(const Service& s) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/src/" + s.file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

// The build embeds each file whole: the last line feed included, nothing added.
TEST_P(OpenRpcDocument, EmbeddedBytesAreTheFile) {
  const Service& s = GetParam();
  const std::string file = file_bytes(s);
  ASSERT_FALSE(file.empty()) << "cannot read src/" << s.file;
  EXPECT_EQ(s.info->document, file);
}

// The texts are served byte for byte, so a change to any of them shows here; when the change is
// meant, the new digest is `sha256sum src/<file>`.
TEST_P(OpenRpcDocument, FileHoldsTheReviewedBytes) {
  const Service& s = GetParam();
  EXPECT_EQ(sha256_hex(s.info->document), s.sha256) << "src/" << s.file << " has changed";
}

TEST_P(OpenRpcDocument, MatchesTablesAndLayout) {
  const Service& s = GetParam();
  const auto problems = check_document(s.info->document, s);
  EXPECT_TRUE(problems.empty()) << listed(problems);
}

TEST_P(OpenRpcDocument, ParsedTreeAgreesWithTables) {
  const Service& s = GetParam();
  auto parsed = json::parse(s.info->document);
  ASSERT_TRUE(parsed) << parsed.error().describe();
  ASSERT_TRUE(parsed->is_object());
  std::vector<std::string> keys;
  for (auto& m : parsed->as_object().members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"info", "methods", "openrpc", "servers"}));
  const json::Value* methods = parsed->find("methods");
  ASSERT_TRUE(methods && methods->is_array());
  ASSERT_EQ(methods->as_array().size(), s.methods.size() + 1);
  for (std::size_t i = 0; i < s.methods.size(); ++i) {
    const json::Value& m = methods->as_array()[i];
    ASSERT_TRUE(m.find_string("name"));
    EXPECT_EQ(*m.find_string("name"), s.methods[i].name);
    const json::Value* params = m.find("params");
    ASSERT_TRUE(params && params->is_array());
    ASSERT_EQ(params->as_array().size(), s.methods[i].params.size());
    for (std::size_t j = 0; j < s.methods[i].params.size(); ++j) {
      const json::Value* required = params->as_array()[j].find("required");
      ASSERT_TRUE(required && required->is_bool());
      EXPECT_EQ(required->as_bool(), s.methods[i].params[j].required);
    }
  }
  const std::string* last = methods->as_array().back().find_string("name");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "rpc.discover");
}

// ---------------------------------------------------------------------------------------------
// The checks themselves: a faulty document must not pass.

struct Mutation {
  std::string name;
  std::function<std::string(std::string)> apply;  // returns the text unchanged when not applicable
};

std::function<std::string(std::string)> replace(std::string from, std::string to) {
  return [from, to](std::string text) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
}

// Swaps the first line starting (after its indentation) with `first` and the line after it,
// when that one starts with `second`.
std::function<std::string(std::string)> swap_with_next(std::string first, std::string second) {
  return [first, second](std::string text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    const auto starts = [](const std::string& l, const std::string& prefix) {
      const auto at = l.find_first_not_of(' ');
      return at != std::string::npos && l.compare(at, prefix.size(), prefix) == 0;
    };
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (!starts(lines[i], first)) continue;
      if (!starts(lines[i + 1], second)) return text;
      std::swap(lines[i], lines[i + 1]);
      std::string out;
      for (auto& l : lines) out += l + "\n";
      return out;
    }
    return text;
  };
}

// Drops the description from the first one-line schema whose line starts (after its
// indentation) with `lead`: '{' for a param, '"' for a result property.
std::function<std::string(std::string)> drop_description(char lead) {
  return [lead](std::string text) {
    const std::string member = ", \"description\": \"";
    for (auto at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
      const auto line = text.rfind('\n', at) + 1;
      if (text[text.find_first_not_of(' ', line)] != lead) continue;
      return text.erase(at, text.find('"', at + member.size()) + 1 - at);
    }
    return text;
  };
}

std::vector<Mutation> mutations() {
  const std::string discover_one_line =
      "      \"result\": {\"name\": \"spec\", \"schema\": {\"type\": \"object\"}}\n";
  const std::string discover_spread =
      "      \"result\": {\n"
      "        \"name\": \"spec\",\n"
      "        \"schema\": {\"type\": \"object\"}\n"
      "      }\n";
  return {
      {"no final line feed", [](std::string t) { return t.substr(0, t.size() - 1); }},
      {"two final line feeds", [](std::string t) { return t + "\n"; }},
      {"carriage return", replace("{\n", "{\r\n")},
      {"missing comma", replace("\"openrpc\": \"1.2.6\",\n", "\"openrpc\": \"1.2.6\"\n")},
      {"comma after the last method", replace("    }\n  ]\n}", "    },\n  ]\n}")},
      {"trailing blank", replace("\"version\": \"0.1.0\",\n", "\"version\": \"0.1.0\", \n")},
      {"tab", replace("\n    \"version\"", "\n\t\t\"version\"")},
      {"odd indentation", replace("\n    \"version\"", "\n     \"version\"")},
      {"indentation grows by four", replace("\n      \"params\"", "\n        \"params\"")},
      {"no blank after a key", replace("\"openrpc\": ", "\"openrpc\":")},
      {"blank before a colon", replace("\"openrpc\": ", "\"openrpc\" : ")},
      {"two blanks between members", replace("\", \"required\"", "\",  \"required\"")},
      {"info members swapped", swap_with_next("\"title\": ", "\"version\": ")},
      {"result properties swapped", swap_with_next("\"title\": {", "\"url\": {")},
      {"params swapped", swap_with_next("{\"name\": ", "{\"name\": ")},
      {"param keys reordered", replace("{\"name\": \"url\", \"required\": true,",
                                       "{\"required\": true, \"name\": \"url\",")},
      {"required written as a string", replace("\"required\": false", "\"required\": \"false\"")},
      {"required flipped", replace("\"required\": true", "\"required\": false")},
      {"extra schema member", replace("{\"type\": \"string\"", "{\"type\": \"string\", \"x\": 1")},
      {"param spread over two lines", replace(", \"schema\": {\"type\": \"string\"",
                                              ",\n          \"schema\": {\"type\": \"string\"")},
      {"discover result spread over lines", replace(discover_one_line, discover_spread)},
      {"empty params spread over lines", replace("\"params\": []", "\"params\": [\n      ]")},
      {"discover renamed", replace("\"rpc.discover\"", "\"rpc.describe\"")},
      {"wrong version", replace("\"1.2.6\"", "\"1.3.0\"")},
      {"wrong socket", replace(".sock\"", ".socket\"")},
      {"dash as hyphen", replace(std::string(kDash), "-")},
      {"dash escaped", replace(std::string(kDash), "\\u2014")},
      {"dash without blanks", replace(" " + std::string(kDash) + " ", std::string(kDash))},
      {"property type changed", replace("{\"type\": \"string\"}", "{\"type\": \"number\"}")},
      {"method description emptied",
       [](std::string t) {
         const std::string key = "\n      \"description\": \"";
         const auto at = t.find(key);
         if (at == std::string::npos) return t;
         return t.erase(at + key.size(), t.find('"', at + key.size()) - at - key.size());
       }},
      {"param description dropped", drop_description('{')},
      {"property description dropped", drop_description('"')},
      {"first method dropped",
       [](std::string t) {
         const auto from = t.find("  \"methods\": [\n") + 15;
         const auto to = t.find("    {\n", from + 1);
         return t.erase(from, to - from);
       }},
  };
}

TEST_P(OpenRpcDocument, EveryFaultIsFound) {
  const Service& s = GetParam();
  const std::string original(s.info->document);
  for (const Mutation& m : mutations()) {
    const std::string text = m.apply(original);
    if (text == original) continue;
    EXPECT_FALSE(check_document(text, s).empty()) << "not found: " << m.name;
  }
}

TEST(OpenRpcDocumentFaults, EveryFaultAppliesToSomeDocument) {
  for (const Mutation& m : mutations()) {
    bool applied = false;
    for (const Service& s : services()) {
      const std::string original(s.info->document);
      applied = applied || m.apply(original) != original;
    }
    EXPECT_TRUE(applied) << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Services, OpenRpcDocument, testing::ValuesIn(services()),
                         [](const testing::TestParamInfo<Service>& p) { return p.param.module; });

}  // namespace

// Each broker's document lists exactly the methods its table runs, in the same order, followed by
// rpc.discover: a method added to one and not the other would be advertised and then answered
// "Method not found", or run and never advertised.
TEST(BrokerMethodTables, AgreeWithTheirDocuments) {
  for (const zelk::broker::Provider* provider : zelk::broker::registered_providers()) {
    SCOPED_TRACE(provider->info.name);
    auto doc = json::parse(provider->info.document);
    ASSERT_TRUE(doc);
    const json::Value* methods = doc->find("methods");
    ASSERT_TRUE(methods && methods->is_array());
    std::vector<std::string> documented;
    for (const json::Value& m : methods->as_array()) documented.push_back(*m.find_string("name"));
    std::vector<std::string> tabled;
    for (const zelk::broker::Method& m : provider->methods) {
      tabled.emplace_back(m.name);
      // A list result needs the answer member it is read from and at least one field.
      if (m.settle == zelk::broker::map_list) {
        EXPECT_FALSE(m.member.empty()) << m.name;
        EXPECT_FALSE(m.fields.empty()) << m.name;
      }
    }
    tabled.emplace_back("rpc.discover");
    EXPECT_EQ(documented, tabled);
  }
}
