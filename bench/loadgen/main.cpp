// zelk-loadgen: a keep-alive HTTP/1.1 load generator.
//
// Targets a Unix-domain socket (--unix PATH) or a loopback origin (--url http://127.0.0.1:PORT
// or https://127.0.0.1:PORT with --cafile). Each worker thread owns one io_context and a share
// of the connections; the request bytes are serialised once, answers are framed by
// content-length straight out of a per-connection buffer, latencies go into a fixed log-linear
// histogram, so the steady state allocates nothing per request.
//
// Modes:
//   duration (default): warm-up, then a fixed measuring window; every connection keeps
//       --pipeline requests in flight. Stops by itself at the end of the window.
//   --per-conn K: every connection sends exactly K requests at once (all connections are
//       opened first); reports how many were answered and the wall time. Bounded by --timeout.
//   --startup BINARY: starts BINARY (environment inherited), measures the time until the six
//       service sockets under $ZELK_SOCKET_DIR are connectable, then its VmRSS and thread
//       count after --settle seconds, then stops it.
//
// --watch-pid PID samples /proc/PID/status every 10 ms during a run (peak threads, peak VmRSS,
// VmHWM at the end) and takes its CPU time; each --cpu-pid PID adds that process's CPU time to
// the same figure (a responder with several processes). The load generator's own CPU time over
// the same span is reported too (self_cpu_ms). --json prints one machine-readable line instead of
// the human summary.
//
// The files here: options (the command line), stats (histogram and counters), connection (the
// connections and their workers), process (/proc sampling and the start-up probe), and this
// one, which runs the workers and reports.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "options.hpp"
#include "process.hpp"
#include "stats.hpp"

namespace zelk::loadgen {

namespace {

using asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

// Opens one connection of a run on a worker's io_context; nullopt when it fails.
template <class Stream>
using Connector = std::function<std::optional<Stream>(asio::io_context&)>;

// Nanoseconds as microseconds, for the report.
double us(std::uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

template <class Stream>
int run(const Options& o, const Target& t, Connector<Stream> connect) {
  Shared shared;
  shared.o = &o;
  std::string one = build_request(o, t);
  shared.request_len = one.size();
  std::size_t copies = o.per_conn > 0 ? static_cast<std::size_t>(o.per_conn) : o.pipeline;
  shared.requests.reserve(one.size() * copies);
  for (std::size_t i = 0; i < copies; ++i) shared.requests += one;

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < o.threads; ++i) workers.push_back(std::make_unique<Worker>(shared));

  // The CPU figures cover the connecting too: a TLS client's handshakes are part of its cost.
  Watcher watcher(o.watch_pid, o.cpu_pids);
  const double self_cpu0 = own_cpu_ms();
  // Open every connection before any request is sent.
  const auto connect_start = Clock::now();
  std::size_t failed_connects = 0;
  for (unsigned c = 0; c < o.connections; ++c) {
    Worker& w = *workers[c % o.threads];
    std::optional<Stream> s = connect(w.io);
    if (!s) {
      ++failed_connects;
      continue;
    }
    w.conns.push_back(make_connection(w, std::move(*s)));
    if (o.per_conn > 0) w.expected += static_cast<std::uint64_t>(o.per_conn);
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
  if (failed_connects == o.connections) die("no connection could be opened");

  shared.start = Clock::now();
  auto dur = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  if (o.per_conn > 0) {
    shared.measure_start = shared.start;
    shared.measure_end = shared.start + dur(o.timeout);
  } else {
    shared.measure_start = shared.start + dur(o.warmup);
    shared.measure_end = shared.measure_start + dur(o.duration);
  }

  std::vector<std::thread> threads;
  std::latch ready(static_cast<std::ptrdiff_t>(o.threads));
  for (auto& wp : workers) {
    threads.emplace_back([&shared, &ready, w = wp.get()] {
      asio::steady_timer stop(w->io, shared.measure_end);
      stop.async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->io.stop();
      });
      ready.arrive_and_wait();
      for (auto& c : w->conns) c->start();
      if (w->conns.empty() || (shared.o->per_conn > 0 && w->expected == 0)) return;
      w->io.run();
    });
  }
  for (auto& th : threads) th.join();
  const auto finished = Clock::now();
  const double self_cpu_ms = own_cpu_ms() - self_cpu0;
  ProcPeak peak = watcher.stop();

  Stats total;
  for (auto& w : workers) total.merge(w->stats);
  const std::uint64_t errors =
      total.status_errors + total.framing_errors + total.body_errors + total.io_errors;

  double window_s;
  std::uint64_t unanswered = 0;
  double wall_s = std::chrono::duration<double>(finished - shared.start).count();
  if (o.per_conn > 0) {
    std::uint64_t want = static_cast<std::uint64_t>(o.per_conn) * o.connections;
    unanswered = want > total.answered ? want - total.answered : 0;
    if (total.answered > 0) {
      wall_s = std::chrono::duration<double>(total.last_answer - shared.start).count();
    }
    window_s = wall_s;
  } else {
    window_s = o.duration;
  }
  const double rps = window_s > 0 ? static_cast<double>(total.in_window) / window_s : 0;
  const Histogram& h = total.latency;

  if (o.json) {
    std::printf(
        "{\"label\":\"%s\",\"mode\":\"%s\",\"connections\":%u,\"threads\":%u,\"pipeline\":%u,"
        "\"duration_s\":%.3f,\"connect_s\":%.3f,\"failed_connects\":%zu,\"rps\":%.1f,"
        "\"answers\":%" PRIu64 ",\"sent\":%" PRIu64 ",\"in_window\":%" PRIu64
        ",\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
        "\"errors\":%" PRIu64 ",\"status_errors\":%" PRIu64 ",\"framing_errors\":%" PRIu64
        ",\"body_errors\":%" PRIu64 ",\"io_errors\":%" PRIu64 ",\"unanswered\":%" PRIu64
        ",\"wall_s\":%.3f,\"cpu_ms\":%.0f,\"self_cpu_ms\":%.1f,\"threads_peak\":%ld,"
        "\"rss_peak_kb\":%ld,\"hwm_kb\":%ld}\n",
        o.label.c_str(), o.per_conn > 0 ? "burst" : "duration", o.connections, o.threads,
        o.pipeline, window_s, connect_s, failed_connects, rps, total.answered, total.sent,
        total.in_window, us(h.quantile(0.5)), us(h.quantile(0.9)), us(h.quantile(0.99)),
        us(h.max()), errors, total.status_errors, total.framing_errors, total.body_errors,
        total.io_errors, unanswered, wall_s, peak.cpu_ms, self_cpu_ms, peak.threads_peak,
        peak.rss_peak_kb, peak.hwm_kb);
  } else {
    std::printf("%s%s%u connections, %u threads, pipeline %u\n", o.label.c_str(),
                o.label.empty() ? "" : ": ", o.connections, o.threads, o.pipeline);
    if (o.per_conn > 0) {
      std::printf("  burst        %ld per connection, %" PRIu64 " answered, %" PRIu64
                  " unanswered, wall %.3f s (connect %.3f s)\n",
                  o.per_conn, total.answered, unanswered, wall_s, connect_s);
    } else {
      std::printf("  window       %.1f s after %.1f s warm-up (connect %.3f s)\n", o.duration,
                  o.warmup, connect_s);
    }
    std::printf("  requests/s   %.1f  (%" PRIu64 " answers in window, %" PRIu64 " in all)\n", rps,
                total.in_window, total.answered);
    std::printf("  latency us   p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", us(h.quantile(0.5)),
                us(h.quantile(0.9)), us(h.quantile(0.99)), us(h.max()));
    std::printf("  errors       %" PRIu64 " (status %" PRIu64 ", framing %" PRIu64 ", body %" PRIu64
                ", connection %" PRIu64 "), failed connects %zu\n",
                errors, total.status_errors, total.framing_errors, total.body_errors,
                total.io_errors, failed_connects);
    auto per_answer = [&](double ms) {
      return total.answered ? ms * 1000.0 / static_cast<double>(total.answered) : 0.0;
    };
    if (o.watch_pid > 0) {
      std::printf(
          "  watched pid  CPU %.0f ms (%.1f us per answer), threads peak %ld, VmRSS peak "
          "%ld kB, VmHWM %ld kB\n",
          peak.cpu_ms, per_answer(peak.cpu_ms), peak.threads_peak, peak.rss_peak_kb, peak.hwm_kb);
    } else if (!o.cpu_pids.empty()) {
      std::printf("  watched pids CPU %.0f ms (%.1f us per answer)\n", peak.cpu_ms,
                  per_answer(peak.cpu_ms));
    }
    std::printf("  own CPU      %.1f ms (%.1f us per answer)\n", self_cpu_ms,
                per_answer(self_cpu_ms));
  }
  std::fflush(stdout);
  // Sockets and pending operations are torn down with the workers; nothing outlives main.
  return errors == 0 && unanswered == 0 && failed_connects == 0 ? 0 : 1;
}

}  // namespace

}  // namespace zelk::loadgen

int main(int argc, char** argv) {
  using namespace zelk::loadgen;
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = parse_options(argc, argv);
  if (!o.startup.empty()) return startup_probe(o);
  const Target t = parse_target(o);

  switch (t.kind) {
    case Target::Kind::Unix: {
      unix_stream::endpoint ep(o.unix_path);
      return run<unix_stream::socket>(
          o, t, [ep](asio::io_context& io) -> std::optional<unix_stream::socket> {
            unix_stream::socket s(io);
            boost::system::error_code ec;
            s.connect(ep, ec);
            if (ec) {
              std::fprintf(stderr, "zelk-loadgen: connect: %s\n", ec.message().c_str());
              return std::nullopt;
            }
            return s;
          });
    }
    case Target::Kind::Tcp:
    case Target::Kind::Tls: {
      boost::system::error_code ec;
      std::string host = t.host == "localhost" ? "127.0.0.1" : t.host;
      if (host.front() == '[') host = host.substr(1, host.size() - 2);
      tcp::endpoint ep(asio::ip::make_address(host, ec), t.port);
      if (ec) die("bad host " + t.host);
      auto open = [ep](asio::io_context& io) -> std::optional<tcp::socket> {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(ep, ec);
        if (ec) {
          std::fprintf(stderr, "zelk-loadgen: connect: %s\n", ec.message().c_str());
          return std::nullopt;
        }
        s.set_option(tcp::no_delay(true), ec);
        return s;
      };
      if (t.kind == Target::Kind::Tcp) return run<tcp::socket>(o, t, open);
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      if (o.cafile.empty()) die("https needs --cafile");
      ctx->load_verify_file(o.cafile, ec);
      if (ec) die("cannot load " + o.cafile + ": " + ec.message());
      ctx->set_verify_mode(asio::ssl::verify_peer);
      using TlsStream = asio::ssl::stream<tcp::socket>;
      return run<TlsStream>(
          o, t, [open, ctx, host](asio::io_context& io) -> std::optional<TlsStream> {
            auto s = open(io);
            if (!s) return std::nullopt;
            TlsStream tls(std::move(*s), *ctx);
            tls.set_verify_callback(asio::ssl::host_name_verification(host));
            boost::system::error_code ec;
            tls.handshake(asio::ssl::stream_base::client, ec);
            if (ec) {
              std::fprintf(stderr, "zelk-loadgen: TLS handshake: %s\n", ec.message().c_str());
              return std::nullopt;
            }
            return tls;
          });
    }
  }
  return 2;
}
