// What the brokers make of a 2xx provider body: the JSON read and every result mapping the
// brokers use, the read that keeps only what a method's settle reads (failing and settling as
// the full read does), and the page text capped as the scrape brokers cap it. Every mapped item
// has exactly the mapping's keys, each the provider's string or "" (a number field: its number
// as a double, or 0.0); capped text is valid UTF-8, at most 50,000 bytes of the page plus the
// note.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "rpc/outcome.hpp"

namespace {

using namespace zelk;

// Every list mapping of the brokers' method tables.
struct Mapping {
  std::string_view member;
  std::span<const FieldMap> fields;
};

std::vector<Mapping> all_mappings() {
  std::vector<Mapping> out;
  for (const broker::Provider* p : {&exa::provider, &serpapi::provider, &serper::provider,
                                    &scraperapi::provider, &scrapfly::provider})
    for (const broker::Method& m : p->methods)
      if (m.settle == broker::map_list) out.push_back({m.member, m.fields});
  return out;
}

void check_mapping(const json::Value& answer, const Mapping& m) {
  // map_results consumes its answer; the original stays for the comparison below.
  json::Value result = map_results(json::Value(answer), m.member, m.fields);
  fuzz::check(result.is_object() && result.as_object().size() == 1, "result is not {results}");
  const json::Value* items = result.find("results");
  fuzz::check(items && items->is_array(), "results is not an array");
  const json::Value* list = answer.find(m.member);
  const std::size_t expected = list && list->is_array() ? list->as_array().size() : 0;
  fuzz::check(items->as_array().size() == expected, "one item per provider element");
  for (std::size_t i = 0; i < expected; ++i) {
    const json::Value& item = items->as_array()[i];
    const json::Value& element = list->as_array()[i];
    fuzz::check(item.is_object() && item.as_object().size() == m.fields.size(), "item keys");
    for (const FieldMap& f : m.fields) {
      if (f.number) {
        const json::Value* got = item.find(f.key);
        const json::Value* want = element.find(f.member);
        fuzz::check(got && got->is_double(), "number field is not a double");
        const double expected_number = want && want->is_number() ? want->to_double() : 0.0;
        fuzz::check(got->as_double() == expected_number || (got->as_double() != got->as_double()),
                    "number field differs");
        continue;
      }
      const std::string* got = item.find_string(f.key);
      fuzz::check(got != nullptr, "item key missing");
      const std::string* want = element.find_string(f.member);
      if (const json::Value* object = element.find(f.member);
          f.name_of_object && object && object->is_object())
        want = object->find_string("name");
      fuzz::check(*got == (want ? *want : std::string()), "item value differs");
    }
  }
  fuzz::check(fuzz::well_ordered(result), "result members out of order");
  std::string text = json::write(result);
  auto again = json::parse(text, true);
  fuzz::check(again && fuzz::same(*again, result), "result does not read back", text);
}

// Every JSON method's answer read keeping only what its settle reads: it fails exactly when the
// full read fails, with the same error, and otherwise settles to the same bytes. Lists written
// straight from the text give those bytes too.
void check_kept_reads(std::string_view body, const Expected<json::Value, json::Error>& full) {
  struct Kept {
    const broker::Method* method;
    broker::AnswerKeep keep;
  };
  static const std::vector<Kept> kept = [] {
    std::vector<Kept> out;
    for (const broker::Provider* p :
         {&exa::provider, &serpapi::provider, &serper::provider, &scrapfly::provider})
      for (const broker::Method& m : p->methods) out.push_back({&m, broker::AnswerKeep(m)});
    return out;
  }();
  for (const Kept& k : kept) {
    auto read = json::parse_kept(body, k.keep.get());
    fuzz::check(read.has_value() == full.has_value(), "kept and full reads disagree");
    if (!read) {
      fuzz::check(read.error().describe() == full.error().describe(), "kept read's error differs",
                  read.error().describe() + " | " + full.error().describe());
      continue;
    }
    Outcome from_kept = k.method->settle(*k.method, std::move(*read), 200);
    Outcome from_full = k.method->settle(*k.method, json::Value(*full), 200);
    fuzz::check(from_kept.has_value() == from_full.has_value(), "settles disagree");
    if (from_kept)
      fuzz::check(json::write(*from_kept) == json::write(*from_full), "settled results differ",
                  std::string(k.method->name));
  }
  // A list written straight from the text: accepted exactly when the full read accepts, and the
  // bytes of the settled result.
  for (const Kept& k : kept) {
    if (k.method->settle != broker::map_list) continue;
    auto written = map_results_text(body, k.method->member, k.method->fields);
    fuzz::check(written.has_value() == full.has_value(), "written list and full read disagree");
    if (!written) continue;
    Outcome from_full = k.method->settle(*k.method, json::Value(*full), 200);
    fuzz::check(from_full && json::write(*written) == json::write(*from_full),
                "written list differs from the settled result", std::string(k.method->name));
  }
}

void check_truncated(const std::string& in) {
  constexpr std::size_t limit = 50000;
  std::string out = truncate_content(in);
  fuzz::check(fuzz::utf8_ok(out), "capped text is not valid UTF-8");
  if (in.size() <= limit) {
    fuzz::check(out == in, "short text changed");
    return;
  }
  const std::string note =
      "...\n\n[Content truncated, " + std::to_string(in.size()) + " total bytes]";
  fuzz::check(out.size() >= note.size() && out.ends_with(note), "note missing");
  std::string_view kept(out.data(), out.size() - note.size());
  fuzz::check(kept.size() <= limit && kept.size() + 3 >= limit, "kept length");
  fuzz::check(std::string_view(in).starts_with(kept), "kept text is not a prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const std::vector<Mapping> mappings = all_mappings();
  auto answer = json::parse(body, true);
  if (answer)
    for (const Mapping& m : mappings) check_mapping(*answer, m);
  check_kept_reads(body, answer);

  std::string text = zelk::lossy_utf8(body);
  check_truncated(text);
  // The same text behind enough ASCII that the cut lands inside it, 0 to 19 bytes in.
  if (size > 0) {
    std::string padded(49'990 + data[0] % 20, 'a');
    padded += zelk::lossy_utf8(body.substr(1));
    check_truncated(padded);
  }
  return 0;
}
