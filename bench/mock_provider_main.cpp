// zelk-mock-provider: the test MockProvider as a stand-alone process, answering POST /search
// with a fixed Exa-style answer of about 3 kB, for measuring the broker's outgoing path.
//
//   zelk-mock-provider [--http] [--delay-ms N] [--ca-out FILE] [--duration S]
//
// HTTPS (default) uses the throw-away test CA; --ca-out writes its certificate (PEM) to FILE
// for ZELK_EXTRA_CA_CERTS or a client's trust store. The first line on stdout is the origin
// ("origin https://127.0.0.1:PORT"). Runs until killed, or for --duration seconds (default one
// hour).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/mock_provider.hpp"
#include "support/test_ca.hpp"

namespace {

// {"results":[{"title":…,"url":…,"score":…},…]} of at least `target` bytes.
std::string exa_answer(std::size_t target) {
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

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  bool http = false;
  long delay_ms = 0;
  double duration = 3600;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--http") {
      http = true;
    } else if (a == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::atol(argv[++i]);
    } else if (a == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--duration" && i + 1 < argc) {
      duration = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: zelk-mock-provider [--http] [--delay-ms N] [--ca-out FILE] "
                   "[--duration S]\n");
      return 2;
    }
  }
  if (delay_ms < 0 || duration <= 0 || duration > 24 * 3600) {
    std::fprintf(stderr, "zelk-mock-provider: bad delay or duration\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  using zelk::test::Answer;
  using zelk::test::MockProvider;
  if (!ca_out.empty()) {
    std::ofstream f(ca_out, std::ios::binary | std::ios::trunc);
    f << zelk::test::test_pki().ca_pem;
    if (!f) {
      std::fprintf(stderr, "zelk-mock-provider: cannot write %s\n", ca_out.c_str());
      return 1;
    }
  }
  const std::string body = exa_answer(3000);
  MockProvider mock(http ? MockProvider::Mode::Http : MockProvider::Mode::Https);
  Answer answer = Answer::json(200, body);
  if (delay_ms > 0) answer = answer.delayed(std::chrono::milliseconds(delay_ms));
  mock.on("/search", answer);

  std::printf("origin %s\n", mock.origin().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "zelk-mock-provider: %s, /search answers %zu bytes, delay %ld ms\n",
               mock.origin().c_str(), body.size(), delay_ms);

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(duration));
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "zelk-mock-provider: %zu connections, %zu requests\n", mock.connections(),
               mock.requests().size());
  return 0;
}
