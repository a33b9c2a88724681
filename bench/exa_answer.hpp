// The Exa /search answer the benchmarks use: served by the mock provider, read by the JSON
// benchmark.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zelk::bench {

// {"results":[{"title":…,"url":…,"score":…},…]} (with the other members Exa sends) of at least
// `target` bytes.
inline std::string exa_answer(std::size_t target) {
  std::string out = R"({"requestId":"bench-0001","autopromptString":"benchmark","results":[)";
  for (int i = 0; out.size() < target; ++i) {
    if (i > 0) out += ',';
    char score[16];
    std::snprintf(score, sizeof score, "%.6f", 0.99 - 0.013 * i);
    std::string n = std::to_string(i + 1);
    out += R"({"id":"https://example.com/articles/)" + n + R"(","title":"Result )" + n +
           R"(: measuring a JSON-RPC broker on Unix sockets against a floor",)" +
           R"("url":"https://example.com/articles/)" + n + R"(/broker-benchmarks",)" +
           R"("publishedDate":"2026-01-01T00:00:00.000Z","author":"Bench Author",)" +
           R"("score":)" + score + "}";
  }
  out += "]}";
  return out;
}

}  // namespace zelk::bench
