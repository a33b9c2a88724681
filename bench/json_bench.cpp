// Reading and writing speed of the JSON module on two ~2 MiB request bodies: a "mix" of
// search-result-like objects and a "text" body holding one long escaped string. Bodies from
// the directory named by ZELK_JSON_BODIES (mix.json, text.json) are measured as well. The Exa
// benchmarks follow one exa.search answer of ~3.2 kB through the server: read, mapped to
// {"results":[{"score","title","url"},...]}, written; the Settle ones read and map it as the
// server does, through exa.search's own settle, after a full read and after a kept read (only the
// members the settle looks at built). ZELK_BENCH_ITERATIONS=n runs the Exa benchmarks exactly n
// times each, to count their instructions under callgrind whatever the machine's load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "exa_answer.hpp"
#include "rpc/request.hpp"
#include "server/heap.hpp"

namespace {

using zelk::json::Value;

// Deterministic pseudo-random numbers so every run measures the same bodies.
struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  }
  std::size_t below(std::size_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() % 1000000007) / 1000000007.0; }
};

const char* const kWords[] = {"search",
                              "broker",
                              "socket",
                              "json",
                              "rpc",
                              "caf\xC3\xA9",
                              "na\xC3\xAFve",
                              "\xE6\x9D\xB1\xE4\xBA\xAC",
                              "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF",
                              "z\xC3\xBCrich",
                              "exa",
                              "serp",
                              "news",
                              "image",
                              "scrape"};

std::string sentence(Rng& rng, int words, char sep = ' ') {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0) s += sep;
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

std::string mix_body() {
  Rng rng;
  std::string items;
  std::string urls;
  int count = 0;
  while (items.size() < 2'000'000) {
    std::string url = "https://example.org/" + std::to_string(rng.below(1000000000)) + "/" +
                      sentence(rng, 2, '-');
    if (count < 50) urls += (count ? ",\"" : "\"") + url + "\"";
    std::string item = "{\"title\":\"" + sentence(rng, 6) + "\",\"url\":\"" + url + "\",\"score\":";
    zelk::json::write_double(item, rng.unit());
    item += ",\"rank\":" + std::to_string(rng.below(1000)) + ",\"tags\":[";
    for (int t = 0; t < 3; ++t) item += (t ? ",\"" : "\"") + sentence(rng, 1) + "\"";
    item += "],\"published\":";
    item += rng.below(5) == 0 ? "null" : "\"2026-12-17T00:00:00Z\"";
    item += ",\"flag\":";
    item += rng.below(2) ? "true" : "false";
    item += ",\"meta\":{\"lang\":\"";
    item += rng.below(3) == 0 ? "en" : rng.below(2) ? "de" : "ja";
    item += "\",\"len\":" + std::to_string(rng.below(1000000)) + ",\"ratio\":";
    zelk::json::write_double(item, rng.unit() * 2000 - 1000);
    item += "}}";
    items += (count ? "," : "") + item;
    ++count;
  }
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"exa.get_content\",\"params\":{\"urls\":[" +
         urls + "],\"items\":[" + items + "]}}";
}

std::string text_body() {
  Rng rng;
  std::string unit = sentence(rng, 10) + "\\n\\t\\\"quoted\\\" \\\\ back\\u0001 ";
  std::string page;
  while (page.size() < 2'050'000) page += unit;
  return "{\"jsonrpc\":\"2.0\",\"id\":\"t\",\"method\":\"ping.ping\",\"params\":{\"message\":\"" +
         page + "\"}}";
}

const std::string& exa_body() {
  static const std::string body = zelk::bench::exa_answer(3200);
  return body;
}

// exa.search as the server runs it, and what its settle reads of an answer.
const zelk::broker::Method& exa_search() {
  static const zelk::broker::Method* method = [] {
    for (const zelk::broker::Provider* p : zelk::broker::registered_providers())
      for (const zelk::broker::Method& m : p->methods)
        if (m.name == "exa.search") return &m;
    std::abort();
  }();
  return *method;
}
const zelk::json::Keep* exa_search_keep() {
  static const zelk::broker::AnswerKeep keep(exa_search());
  return keep.get();
}

// The answer mapped as exa.search does: title and url moved out, score as a double.
Value exa_results(Value answer) {
  zelk::json::Array items;
  Value* list = answer.is_object() ? answer.as_object().find("results") : nullptr;
  if (list != nullptr && list->is_array()) {
    items.reserve(list->as_array().size());
    for (Value& element : list->as_array()) {
      zelk::json::Object* fields = element.is_object() ? &element.as_object() : nullptr;
      auto take = [fields](std::string_view member) {
        Value* v = fields != nullptr ? fields->find(member) : nullptr;
        return v != nullptr && v->is_string() ? std::move(v->as_string()) : std::string();
      };
      const Value* score = fields != nullptr ? fields->find("score") : nullptr;
      zelk::json::Object item;
      item.reserve(3);
      item.append_sorted("score",
                         score != nullptr && score->is_number() ? score->to_double() : 0.0);
      item.append_sorted("title", take("title"));
      item.append_sorted("url", take("url"));
      items.emplace_back(std::move(item));
    }
  }
  zelk::json::Object result;
  result.append_sorted("results", std::move(items));
  return Value(std::move(result));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void read_body(benchmark::State& state, const std::string& body) {
  if (body.empty()) {
    state.SkipWithError("body not available");
    return;
  }
  for (auto _ : state) {
    auto v = zelk::json::parse(body);
    if (!v) state.SkipWithError(v.error().describe().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void write_body(benchmark::State& state, const std::string& body) {
  auto v = zelk::json::parse(body);
  if (!v) {
    state.SkipWithError("body not available");
    return;
  }
  std::string out;
  for (auto _ : state) {
    // The output buffer is reused, as a server does between responses.
    out.clear();
    zelk::json::write_to(out, *v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

const std::string& generated(bool mix) {
  static const std::string m = mix_body();
  static const std::string t = text_body();
  return mix ? m : t;
}

void BM_ReadMix(benchmark::State& s) {
  read_body(s, generated(true));
}
void BM_ReadText(benchmark::State& s) {
  read_body(s, generated(false));
}
void BM_WriteMix(benchmark::State& s) {
  write_body(s, generated(true));
}
void BM_WriteText(benchmark::State& s) {
  write_body(s, generated(false));
}
void BM_ReadExa(benchmark::State& s) {
  read_body(s, exa_body());
}
void BM_ReadExaKept(benchmark::State& s) {
  const std::string& body = exa_body();
  const zelk::json::Keep* keep = exa_search_keep();
  for (auto _ : s) {
    auto v = zelk::json::parse_kept(body, keep);
    if (!v) s.SkipWithError(v.error().describe().c_str());
    benchmark::DoNotOptimize(v);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * body.size()));
}
// Read (in full, or only what is kept) and settled by exa.search, the result dropped: one
// answer's work in the server between its body and the response's writing.
void settle_exa(benchmark::State& s, bool kept) {
  const std::string& body = exa_body();
  const zelk::broker::Method& method = exa_search();
  for (auto _ : s) {
    auto v = kept ? zelk::json::parse_kept(body, exa_search_keep()) : zelk::json::parse(body);
    if (!v) s.SkipWithError(v.error().describe().c_str());
    zelk::Outcome settled = method.settle(method, std::move(*v), 200);
    benchmark::DoNotOptimize(settled);
  }
}
void BM_SettleExa(benchmark::State& s) {
  settle_exa(s, false);
}
void BM_SettleExaKept(benchmark::State& s) {
  settle_exa(s, true);
}
void BM_MapExa(benchmark::State& s) {
  const std::string& body = exa_body();
  for (auto _ : s) {
    auto v = zelk::json::parse(body);
    if (!v) s.SkipWithError(v.error().describe().c_str());
    Value mapped = exa_results(std::move(*v));
    benchmark::DoNotOptimize(mapped);
  }
}
void BM_WriteExa(benchmark::State& s) {
  auto v = zelk::json::parse(exa_body());
  if (!v) {
    s.SkipWithError(v.error().describe().c_str());
    return;
  }
  const Value mapped = exa_results(std::move(*v));
  std::string out;
  for (auto _ : s) {
    out.clear();
    zelk::json::write_to(out, mapped);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * out.size()));
}
// Decoding of /rpc bodies as the server receives them: a ping, an exa.search request, and one
// carrying a member nobody reads (read in full all the same).
void decode_body(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    auto r = zelk::decode_rpc_request(body);
    if (!r) state.SkipWithError(r.error().error.describe().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_DecodePing(benchmark::State& s) {
  decode_body(s, R"({"jsonrpc":"2.0","id":1,"method":"ping.ping","params":{}})");
}
void BM_DecodeExaSearch(benchmark::State& s) {
  decode_body(s,
              R"({"jsonrpc":"2.0","id":"req-1742","method":"exa.search",)"
              R"("params":{"query":"latest research on solid-state batteries","num_results":10}})");
}
void BM_DecodeUnknownMember(benchmark::State& s) {
  decode_body(s, R"({"jsonrpc":"2.0","id":1,"method":"ping.ping",)"
                 R"("meta":{"trace":"a1b2c3d4","tags":["x","y"],"n":3}})");
}
BENCHMARK(BM_DecodePing);
BENCHMARK(BM_DecodeExaSearch);
BENCHMARK(BM_DecodeUnknownMember);
BENCHMARK(BM_ReadMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zelk::tune_heap();  // as the server runs
  if (const char* dir = std::getenv("ZELK_JSON_BODIES")) {
    static std::string mix = read_file(std::string(dir) + "/mix.json");
    static std::string text = read_file(std::string(dir) + "/text.json");
    benchmark::RegisterBenchmark("BM_ReadMixFile", read_body, mix)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadTextFile", read_body, text)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_WriteMixFile", write_body, mix)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_WriteTextFile", write_body, text)
        ->Unit(benchmark::kMillisecond);
  }
  const char* iterations = std::getenv("ZELK_BENCH_ITERATIONS");
  for (auto [name, run] : {std::pair{"BM_ReadExa", &BM_ReadExa},
                           {"BM_ReadExaKept", &BM_ReadExaKept},
                           {"BM_MapExa", &BM_MapExa},
                           {"BM_SettleExa", &BM_SettleExa},
                           {"BM_SettleExaKept", &BM_SettleExaKept},
                           {"BM_WriteExa", &BM_WriteExa}}) {
    auto* b = benchmark::RegisterBenchmark(name, run);
    if (iterations) b->Iterations(std::atoll(iterations));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
