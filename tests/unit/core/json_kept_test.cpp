// Reading only what a settle looks at: json::parse_kept checks every text exactly as json::parse
// does (same acceptance, same error and position), builds only the members it is told to keep,
// and gives every broker method's settle the same result as the full tree. A list written
// straight from the text (no tree at all) gives the same bytes again.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "support/label.hpp"

namespace zelk {
namespace {

using json::Keep;
using json::KeptMember;

// What parse_kept is to build, made from parse's tree: of an object the members named, of an
// array each element, as described; anything else, or of another kind, whole.
json::Value pruned(const json::Value& v, const Keep* keep) {
  if (keep && keep->kind == json::Value::Kind::Object && v.is_object()) {
    json::Object out;
    for (const json::Member& m : v.as_object().members())
      for (const KeptMember& k : keep->members)
        if (k.name == m.key) out.append_sorted(m.key, pruned(m.value, k.keep));
    return out;
  }
  if (keep && keep->kind == json::Value::Kind::Array && v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.push_back(pruned(e, keep->elements));
    return out;
  }
  return v;
}

// --- what a description keeps ------------------------------------------------------------------

constexpr KeptMember kD[] = {{"d"}};
constexpr Keep kOnlyD{.members = kD};
constexpr KeptMember kBAndE[] = {{"b", &kOnlyD}, {"e"}};
constexpr Keep kTop{.members = kBAndE};
constexpr Keep kNothing{};
constexpr KeptMember kA[] = {{"a"}};
constexpr Keep kOnlyA{.members = kA};
constexpr Keep kEachOnlyA{.kind = json::Value::Kind::Array, .elements = &kOnlyA};
constexpr Keep kEachWhole{.kind = json::Value::Kind::Array};

struct KeptCase {
  std::string text;
  const Keep* keep;
  std::string written;  // the kept value written back
};

void PrintTo(const KeptCase& c, std::ostream* os) {
  *os << test::label(c.text);
}

class KeptValues : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptValues, BuildsOnlyWhatIsDescribed) {
  auto v = json::parse_kept(GetParam().text, GetParam().keep);
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  EXPECT_EQ(json::write(*v), GetParam().written);
  EXPECT_EQ(*v, pruned(*json::parse(GetParam().text), GetParam().keep));
}

INSTANTIATE_TEST_SUITE_P(
    Json, KeptValues,
    testing::Values(
        KeptCase{R"({"a":1,"b":{"c":2,"d":[3,{"x":1}]},"e":"x","f":[{"d":1}]})", &kTop,
                 R"({"b":{"d":[3,{"x":1}]},"e":"x"})"},
        // Members kept in key order, the last of equal keys, escaped names matched decoded.
        KeptCase{R"({"e":1,"b":{"d":1,"c":0,"d":2},"\u0065":3,"b":{"c":1}})", &kTop,
                 R"({"b":{},"e":3})"},
        KeptCase{R"({"e":"1","\u0062":{"d":"\n"},"e\u0000":4})", &kTop,
                 R"({"b":{"d":"\n"},"e":"1"})"},
        // A value of another kind than described is built in full.
        KeptCase{R"({"b":[{"c":1,"d":2}],"e":{"z":[1]}})", &kTop,
                 R"({"b":[{"c":1,"d":2}],"e":{"z":[1]}})"},
        KeptCase{R"([{"a":1,"b":2},{"b":3}])", &kTop, R"([{"a":1,"b":2},{"b":3}])"},
        KeptCase{R"("b")", &kTop, R"("b")"}, KeptCase{"-0.5e1", &kTop, "-5.0"},
        KeptCase{R"({"a":[1],"b":{}})", &kNothing, "{}"},
        KeptCase{R"([1,"two",{"a":1,"b":2},[{"a":1,"b":2}],{"b":3},null])", &kEachOnlyA,
                 R"([1,"two",{"a":1},[{"a":1,"b":2}],{},null])"},
        KeptCase{R"({"a":1,"b":2})", &kEachOnlyA, R"({"a":1,"b":2})"},
        KeptCase{R"([{"a":1,"b":2}])", &kEachWhole, R"([{"a":1,"b":2}])"},
        KeptCase{R"({"a":1,"b":2})", nullptr, R"({"a":1,"b":2})"}));

// --- the same acceptance and the same settled results -----------------------------------------

// Every JSON method of the registered providers, with what its settle reads.
struct JsonMethod {
  const broker::Method* method;
  broker::AnswerKeep keep;
};

const std::vector<JsonMethod>& json_methods() {
  static const std::vector<JsonMethod> methods = [] {
    std::vector<JsonMethod> out;
    for (const broker::Provider* p : broker::registered_providers())
      if (p->body == broker::Body::Json)
        for (const broker::Method& m : p->methods) out.push_back({&m, broker::AnswerKeep(m)});
    return out;
  }();
  return methods;
}

// The settle's outcome as text: the result written, or the failure's code and message.
std::string settled(const broker::Method& m, json::Value answer) {
  Outcome outcome = m.settle(m, std::move(answer), 200);
  if (!outcome)
    return "failure " + std::to_string(outcome.error().code) + " " + outcome.error().message;
  return json::write(*outcome);
}

// parse_kept of `text` for every method (and with nothing described) against parse: the same
// failure, or parse's tree pruned to the description and the same value settled.
void expect_as_parsed(const std::string& text) {
  const auto full = json::parse(text);
  auto whole = json::parse_kept(text, nullptr);
  ASSERT_EQ(whole.has_value(), full.has_value()) << text;
  if (full) {
    EXPECT_EQ(*whole, *full) << text;
  }
  for (const JsonMethod& jm : json_methods()) {
    if (jm.method->settle == broker::map_list) {
      // A list written straight from the text: accepted exactly when parse accepts, and the
      // bytes of the settle's result.
      auto written = map_results_text(text, jm.method->member, jm.method->fields);
      ASSERT_EQ(written.has_value(), full.has_value()) << jm.method->name << ": " << text;
      if (written) {
        EXPECT_EQ(json::write(*written), settled(*jm.method, *full))
            << jm.method->name << ": " << text;
      }
    }
    auto kept = json::parse_kept(text, jm.keep.get());
    if (!full) {
      ASSERT_FALSE(kept.has_value()) << jm.method->name << " accepts " << text;
      const json::Error& want = full.error();
      const json::Error& got = kept.error();
      EXPECT_EQ(got.describe(), want.describe()) << jm.method->name << ": " << text;
      EXPECT_EQ(got.in_value, want.in_value) << jm.method->name << ": " << text;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << jm.method->name << ": " << kept.error().describe() << " in "
                                  << text;
    EXPECT_EQ(json::write(*kept), json::write(pruned(*full, jm.keep.get())))
        << jm.method->name << ": " << text;
    EXPECT_EQ(settled(*jm.method, std::move(*kept)), settled(*jm.method, *full))
        << jm.method->name << ": " << text;
  }
}

// Answers as the providers send them, with the members nobody reads.
const std::string kExaSearch =
    R"({"requestId":"b5947044c4b78efa9552a7c89b306d95","autopromptString":"Here is a guide:",)"
    R"("resolvedSearchType":"neural","results":[{"id":"https://tokio.rs/tokio/tutorial",)"
    R"("title":"Tutorial | Tokio - An asynchronous Rust runtime","url":"https://tokio.rs/)"
    R"(tokio/tutorial","publishedDate":"2023-05-01T00:00:00.000Z","author":null,"score":0.2134,)"
    R"("text":"Tokio is a runtime.\nIt gives \"building blocks\"\u2026 \ud83d\ude00",)"
    R"("highlights":["Tokio runtime"],"highlightScores":[0.41,-2e-3]},{"id":"x","title":)"
    R"("Caf\u00e9 async","url":"https:\/\/example.org\/a?b=1&c=2","score":1,"author":"J\u00f6rg"})"
    R"(],"costDollars":{"total":0.005,"search":{"neural":0.005}}})";
const std::string kExaContents =
    R"({"requestId":"c1","results":[{"id":"https://example.com","url":"https://example.com",)"
    R"("title":"Example Domain","text":"This domain is for use in examples.\n\nMore...",)"
    R"("author":"","publishedDate":null},{"url":"https://example.org","text":"caf\u00e9",)"
    R"("title":null}],"statuses":[{"id":"https://example.com","status":"success"}]})";
const std::string kSerpapi =
    R"({"search_metadata":{"id":"64f","status":"Success","total_time_taken":1.42},)"
    R"("search_parameters":{"engine":"google","q":"coffee","num":"2"},"organic_results":[)"
    R"({"position":1,"title":"Coffee - Wikipedia","link":"https://en.wikipedia.org/wiki/Coffee",)"
    R"("snippet":"Coffee is a beverage \u2026","sitelinks":{"inline":[{"title":"History"}]}},)"
    R"({"position":2,"title":"Coffee","link":7}],"images_results":[{"position":1,)"
    R"("original":"https://img.example/c.jpg","source":"Wikipedia","title":"Cup"}],)"
    R"("news_results":[{"title":"Prices","link":"https://news.example/1","date":"2 hours ago",)"
    R"("source":{"name":"BBC","icon":"https://icon.example/bbc.png"}},{"source":"plain"},)"
    R"({"source":{"icon":"x"}},{"source":{"name":5}},{"source":[{"name":"x"}]}]})";
const std::string kSerper =
    R"({"searchParameters":{"q":"apple inc","type":"search","engine":"google"},)"
    R"("knowledgeGraph":{"title":"Apple","attributes":{"CEO":"Tim Cook"}},"organic":[{"title":)"
    R"("Apple","link":"https://www.apple.com/","snippet":"Discover the innovative world",)"
    R"("sitelinks":[{"title":"Support","link":"https://support.apple.com/"}],"position":1}],)"
    R"("images":[{"title":"Logo","imageUrl":"https://img.example/a.png","source":"Wiki"}],)"
    R"("news":[{"title":"Q3","link":"https://n.example/q3","date":"1 day ago","source":"Reuters"}],)"
    R"("credits":1})";
const std::string kScrapfly =
    R"({"config":{"url":"https://example.com","render_js":false,"headers":{}},"context":)"
    R"({"proxy":{"pool":"public_datacenter_pool","country":"us"},"cost":{"total":1}},)"
    R"("result":{"status_code":200,"content":"<html><body>caf\u00e9 \"quoted\"</body></html>",)"
    R"("content_type":"text/html","log_url":"https:\/\/scrapfly.io\/log","screenshots":{}},)"
    R"("uuid":"3b2f"})";

TEST(KeptParse, SettlesProviderAnswersAsTheFullTree) {
  for (const std::string* text : {&kExaSearch, &kExaContents, &kSerpapi, &kSerper, &kScrapfly})
    expect_as_parsed(*text);
}

// What is kept of a provider's answer: only what its settle reads.
TEST(KeptParse, KeepsOnlyWhatEachSettleReads) {
  struct Case {
    std::string_view method;
    const std::string* text;
    std::string kept;
  };
  const Case cases[] = {
      {"exa.search", &kExaSearch,
       R"({"results":[{"score":0.2134,"title":"Tutorial | Tokio - An asynchronous Rust runtime",)"
       R"("url":"https://tokio.rs/tokio/tutorial"},{"score":1,"title":"Café async",)"
       R"("url":"https://example.org/a?b=1&c=2"}]})"},
      {"exa.get_content", &kExaContents,
       R"({"results":[{"text":"This domain is for use in examples.\n\nMore...",)"
       R"("title":"Example Domain","url":"https://example.com"},)"
       R"({"text":"café","title":null,"url":"https://example.org"}]})"},
      {"serpapi.search_news", &kSerpapi,
       R"({"news_results":[{"date":"2 hours ago","link":"https://news.example/1",)"
       R"("source":{"name":"BBC"},"title":"Prices"},{"source":"plain"},{"source":{}},)"
       R"({"source":{"name":5}},{"source":[{"name":"x"}]}]})"},
      {"serper.search_images", &kSerper,
       R"({"images":[{"imageUrl":"https://img.example/a.png","source":"Wiki","title":"Logo"}]})"},
      {"scrapfly.scrape", &kScrapfly,
       R"({"result":{"content":"<html><body>café \"quoted\"</body></html>"}})"},
  };
  for (const Case& c : cases) {
    const JsonMethod* found = nullptr;
    for (const JsonMethod& jm : json_methods())
      if (jm.method->name == c.method) found = &jm;
    ASSERT_NE(found, nullptr) << c.method;
    auto kept = json::parse_kept(*c.text, found->keep.get());
    ASSERT_TRUE(kept.has_value()) << kept.error().describe();
    EXPECT_EQ(json::write(*kept), c.kept) << c.method;
  }
  // Every JSON method reads less than the whole answer.
  for (const JsonMethod& jm : json_methods()) EXPECT_NE(jm.keep.get(), nullptr) << jm.method->name;
}

// Texts chosen for what a reader that passes over values could get wrong.
std::vector<std::string> tricky_texts() {
  std::vector<std::string> texts = {
      // Kept members of unexpected kinds, at every level.
      R"({"results":{"title":"a","url":"b"}})",
      R"({"results":"x"})",
      R"({"results":null})",
      R"({"results":[[{"title":"a"}],"s",3,null,true,{"title":{"x":1},"url":["u"],"score":"1"}]})",
      R"({"results":[{"score":18446744073709551615},{"score":-9223372036854775808},{"score":1e2}]})",
      R"({"results":[{"score":true,"title":false,"url":{}}]})",
      R"({"results":[{"score":-0},{"score":-0.0},{"score":1.5e-7},{"score":12345678901234567890}]})",
      R"({"news_results":[{"source":{"n\u0061me":"esc"}},{"source":{"name":"a","n\u0061me":7}}]})",
      R"({"news_results":[{"source":{"name":"a\u0000b"}},{"title":"\ud83d\ude00","source":"s"}]})",
      R"([{"results":[]}])",
      R"("results")",
      "42",
      "{}",
      "[]",
      "null",
      R"({"result":[{"content":"x"}]})",
      R"({"result":{"content":["x"]}})",
      R"({"result":{"content":{"a":1}}})",
      R"({"result":"content"})",
      R"({"organic_results":[{"title":"t","link":"l"}],"organic":3})",
      R"({"news_results":[{"source":{"name":{"name":"n"}}},{"source":{"name":"a","x":[1]}}]})",
      // Duplicate names: the last one stands, whatever the kinds.
      R"({"results":[{"title":"a"}],"results":{"x":1}})",
      R"({"results":{"x":1},"results":[{"title":"b"}]})",
      R"({"results":[{"title":"a","title":"b","url":"u","url":1,"score":2,"score":"s"}]})",
      R"({"result":{"content":"a"},"result":{"content":"b","content":"c"}})",
      R"({"result":{"content":"a"},"junk":1,"result":7})",
      R"({"news_results":[{"source":{"name":"a"},"source":"s"}]})",
      R"({"news_results":[{"source":"s","source":{"name":"a","name":"b"}}]})",
      R"({"results":[{"t\u0069tle":"escaped","title":"plain"},{"title":"plain","\u0074itle":"e"}]})",
      R"({"\u0072esults":[{"url":"u"}],"result\u0073":[{"url":"v"}]})",
      R"({"results":[{"url":"u","title":"t","score":1,"id":"i"}],"autoprompt":"a"})",
      // Strings with escapes and multi-byte text, kept and passed over.
      R"({"junk":"\"\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00","results":[{"title":"\u00e9\n"}]})",
      "{\"j\\u00fcnk\":\"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80\",\"results\":[]}",
      // Numbers at the edges of their notation, passed over.
      R"({"junk":[0,-0,1E2,1e+2,25e-1,1e-400,-1e-400,0e999999999999,123456789012345678901234567890]})",
      R"({"junk":[18446744073709551616,-9223372036854775809,9007199254740993.0]})",
      // Blanks everywhere.
      " \n\t\r{ \"results\" :\n[ { \"title\" : \"t\" , \"x\" : [ 1 , { } ] } ] , \"j\" : { } } "
      "\r\n",
  };
  // Syntax faults inside a member nobody reads, inside a kept one, and in a kept string.
  const std::string faults[] = {"\"\xFF\"",
                                "\"\xC3\"",
                                "\"\xC0\xAF\"",
                                "\"\xED\xA0\x80\"",
                                "\"\xE2\x82\"",
                                "\"a\x01\"",
                                "\"\xC3\x01\"",
                                R"("\x")",
                                R"("\u12x4")",
                                R"("\udc00")",
                                R"("\ud800x")",
                                R"("\ud800\u0041")",
                                R"("\ud800\n")",
                                R"("\u00)",
                                "\"\\",
                                "\"abc",
                                "1e400",
                                "-1e400",
                                "1e99999999999",
                                "-",
                                "01",
                                "1.",
                                "1.e5",
                                "1ex",
                                "-a",
                                "nul",
                                "nulL",
                                "tru",
                                "fals",
                                "x",
                                "[1 2]",
                                R"({"a":1 "b":2})",
                                R"({"a" 1})",
                                R"({1:2})",
                                "[1,]",
                                R"({"a":1,})",
                                "[",
                                "{",
                                R"({"a")",
                                R"({"a":)",
                                R"({"a":1,)",
                                "[1,",
                                "]",
                                "}",
                                ",",
                                R"({"\u00e9\n":{"k":[1,{"z":x}]}})",
                                "\n  [\n 1,\n tru]",
                                R"({"":{"":[{"":nul}]}})"};
  for (const std::string& f : faults) {
    texts.push_back(R"({"junk":)" + f + R"(,"results":[]})");
    texts.push_back(R"({"results":[{"id":)" + f + R"(,"title":"t"}]})");
    texts.push_back(R"({"results":[{"title":)" + f + R"(}]})");
    texts.push_back(R"({"results":[)" + f + R"(]})");
    texts.push_back(R"({"result":{"content":)" + f + R"(}})");
    texts.push_back(R"({"news_results":[{"source":{"icon":)" + f + R"(,"name":"n"}}]})");
    texts.push_back(f);
  }
  // Keys with faults, nobody's and kept ones' alike.
  for (std::string key : {"\"\xFF\"", R"("\x")", R"("\ud800")", "\"a\x01\"", R"("ab)"}) {
    texts.push_back("{" + key + R"(:1,"results":[]})");
    texts.push_back(R"({"results":[{)" + key + R"(:1}]})");
  }
  // Nesting up to and past the limit, in a member nobody reads and in kept ones.
  for (int depth : {125, 126, 127, 128}) {
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    const std::string objects = [depth] {
      std::string text;
      for (int i = 0; i < depth; ++i) text += R"({"a":)";
      return text + "1" + std::string(depth, '}');
    }();
    for (const std::string* deep : {&arrays, &objects}) {
      texts.push_back(R"({"junk":)" + *deep + R"(,"results":[]})");
      texts.push_back(R"({"results":[{"x":)" + *deep + R"(,"title":"t"}]})");
      texts.push_back(R"({"results":[{"title":)" + *deep + R"(}]})");
      texts.push_back(R"({"results":)" + *deep + "}");
      texts.push_back(*deep);
    }
  }
  // Trailing text after a whole answer.
  for (std::string tail : {" x", "]", "}", "{}", ",", " \n\t\r", "\n\n  0", "\"", "\xFF"})
    texts.push_back(R"({"results":[{"title":"t"}]})" + tail);
  texts.push_back("");
  texts.push_back("  \n ");
  return texts;
}

TEST(KeptParse, FailsAndSettlesAsTheFullParseOnTrickyTexts) {
  for (const std::string& text : tricky_texts()) expect_as_parsed(text);
}

// Every answer cut at every byte, and every byte of it replaced by bytes that break or change the
// structure there (each replacement at every fourth byte, in turn, so that the sanitizer build
// stays quick).
TEST(KeptParse, FailsAndSettlesAsTheFullParseOnCutAndDamagedAnswers) {
  constexpr char kDamage[] = {'"', '\\', '}', ']', ',', ':', '{', '1', '\x01', '\xFF'};
  for (const std::string* answer : {&kExaSearch, &kExaContents, &kSerpapi, &kSerper, &kScrapfly}) {
    for (std::size_t cut = 0; cut <= answer->size(); ++cut)
      expect_as_parsed(answer->substr(0, cut));
    for (std::size_t at = 0; at < answer->size(); ++at) {
      for (std::size_t k = at % 4; k < std::size(kDamage); k += 4) {
        std::string damaged = *answer;
        damaged[at] = kDamage[k];
        expect_as_parsed(damaged);
      }
    }
    if (testing::Test::HasFailure()) return;  // one answer's failures are enough to read
  }
}

}  // namespace
}  // namespace zelk
