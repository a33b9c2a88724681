// zelk-soak: a long mixed run against the built server, with every answer checked.
//
// Starts two server instances with fresh socket directories and the mock providers of the test
// suite behind them, drives a bounded number of requests over many keep-alive connections, and
// compares each answer with what the server must say. The main instance trusts the mock's CA and
// sees every failure the mock can script (cut before the head, cut body, non-JSON, redirect
// loops, 500s, slow and trickled answers). The fault instance covers what a scripted path can't:
// an untrusted certificate, refused connections (https and http), plain http to loopback and a
// missing key. Clients also walk away mid-request and right after sending a slow broker call.
//
// While the load runs, the main instance's VmRSS, threads and descriptors are sampled: the mean
// RSS over the tenth of the run after the --rss-mark'th answer and over the last tenth must
// differ by less than 2 % (in the stress run too), and once the clients are gone, threads and
// non-TCP descriptors must come back to their count before the run (TCP descriptors are
// libcurl's idle provider connections, which it keeps for reuse; they are reported and bounded).
//
//   zelk-soak --server build/zelk-broker-server [--requests N] [--connections C] [--seed S]
//             [--rss-mark N] [--max-seconds S] [--valgrind-log FILE] [--keep-dir]
//
// Exit status: 0 when every answer was right and every check passed, 1 otherwise, 2 on a setup
// failure.
//
// The parts: options.cpp (the command line), providers.cpp (the scripted stand-in providers),
// servers.cpp (starting and stopping the instances), plan.cpp (the requests and their expected
// answers), load.cpp (the clients), watch.cpp (/proc sampling) and report.cpp (the verdict).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "load.hpp"
#include "options.hpp"
#include "plan.hpp"
#include "providers.hpp"
#include "report.hpp"
#include "servers.hpp"
#include "watch.hpp"

namespace {

using namespace zelk::soak;
using namespace std::chrono_literals;

// Room for our connections.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The description documents as first served by each instance; every later answer must match
// them. nullopt, having said what was wrong, when one does not look like its service's.
std::optional<References> first_documents(const Instance* inst) {
  References refs;
  for (int i = 0; i < 2; ++i) {
    for (int s = 0; s < SvcCount; ++s) {
      auto doc = fetch(inst[i].socket(s), "GET /openrpc.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
      auto disc = fetch(inst[i].socket(s), rpc_http(call(0, "rpc.discover", "")));
      const std::string head0 = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{";
      const std::string title = "\"title\":\"" + descr[s].title + "\"";
      if (!doc || doc->status != 200 || doc->body.rfind("{\n  \"openrpc\": \"1.2.6\"", 0) != 0 ||
          doc->body.find("\"title\": \"" + descr[s].title + "\"") == std::string::npos) {
        std::fprintf(stderr, "soak: unexpected /openrpc.json from %s %s: %s\n",
                     inst[i].label.c_str(), service_names[s],
                     doc ? printable(doc->body, 200).c_str() : "(none)");
        return std::nullopt;
      }
      if (!disc || disc->status != 200 || disc->body.rfind(head0, 0) != 0 ||
          disc->body.find(title) == std::string::npos ||
          disc->body.find("\"openrpc\":\"1.2.6\"") == std::string::npos) {
        std::fprintf(stderr, "soak: unexpected rpc.discover from %s %s: %s\n",
                     inst[i].label.c_str(), service_names[s],
                     disc ? printable(disc->body, 200).c_str() : "(none)");
        return std::nullopt;
      }
      refs.openrpc[i][s] = doc->body;
      refs.discover_tail[i][s] = disc->body.substr(std::string("{\"id\":0").size());
    }
  }
  return refs;
}

// Drives the load while watching the main instance: its VmRSS as the answers go by, a progress
// line every twentieth of the run, and the peaks of both instances beside it.
void load(Run& run, Findings& found, const Instance* inst) {
  const Options& opt = run.opt;
  if (opt.under_valgrind()) run.request_timeout = 120s;
  run.deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.max_seconds * 1000));
  const std::uint64_t progress_every = std::max<std::uint64_t>(opt.requests / 20, 1);
  const auto t_load = Clock::now();
  run.on_done = [&](std::uint64_t count) {
    found.rss.on_answer(count, inst[0].pid);
    if (count % progress_every == 0) {
      ProcSample s = sample(inst[0].pid, false);
      std::printf("soak: %10" PRIu64 " answers, %6.1f s, %" PRIu64
                  " wrong; main VmRSS %ld kB, %ld threads, %ld fds\n",
                  count, std::chrono::duration<double>(Clock::now() - t_load).count(), run.wrong,
                  s.rss_kb, s.threads, s.fds);
      std::fflush(stdout);
    }
  };
  PeakSampler peaks(inst);
  drive(run);
  found.load_seconds = std::chrono::duration<double>(Clock::now() - t_load).count();
  found.peak = peaks.stop();
  found.answered = run.done.load();
  found.rss.finish(inst[0].pid);
}

// Once the clients are gone, threads and non-TCP descriptors come back to the baseline and the
// mock has no answer left to give: waits for that, within a limit; the last samples.
std::array<ProcSample, 2> settle(const Instance* inst, const std::array<ProcSample, 2>& base,
                                 const zelk::test::MockProvider& mock, bool under_valgrind) {
  std::array<ProcSample, 2> after;
  bool settled = false;
  const auto settle_until = Clock::now() + (under_valgrind ? 60s : 15s);
  do {
    std::this_thread::sleep_for(250ms);
    after[0] = sample(inst[0].pid, true);
    after[1] = sample(inst[1].pid, true);
    settled = mock.answering() == 0;
    for (int i = 0; i < 2; ++i) {
      settled = settled && after[i].threads == base[i].threads &&
                after[i].fd_unix == base[i].fd_unix && after[i].fd_other == base[i].fd_other;
    }
  } while (!settled && Clock::now() < settle_until);
  return after;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);
  raise_descriptor_limit();

  StandIns providers;
  Findings found(opt);
  found.start = Clock::now();
  Servers servers(opt, providers.origins);
  if (!servers.wait_ready()) return servers.finish(2);
  const Instance* inst = servers.inst;
  std::printf("soak: servers up in %.1f s (main pid %d, fault pid %d); mocks at %s and %s\n",
              std::chrono::duration<double>(Clock::now() - found.start).count(), inst[0].pid,
              inst[1].pid, providers.origins.https.c_str(), providers.origins.http.c_str());

  const std::optional<References> refs = first_documents(inst);
  if (!refs) return servers.finish(1);
  const Plan plan = make_plan(*refs, providers.origins);

  // Baselines once the instances are idle.
  std::this_thread::sleep_for(opt.under_valgrind() ? 2s : 500ms);
  found.base = {sample(inst[0].pid, true), sample(inst[1].pid, true)};
  const ProcSample& base = found.base[0];
  std::printf(
      "soak: main baseline: VmRSS %ld kB, %ld threads, %ld fds (unix %ld, tcp %ld, other %ld)\n",
      base.rss_kb, base.threads, base.fds, base.fd_unix, base.fd_tcp, base.fd_other);
  std::fflush(stdout);

  Run run{opt, plan, servers.inst};
  load(run, found, inst);
  found.after = settle(inst, found.base, providers.mock, opt.under_valgrind());
  read_the_mock(found, providers.mock, run);

  const std::vector<std::string> problems = judge(run, found, servers.inst, providers.mock);
  print_summary(run, found, inst, providers.mock, problems);
  // The main instance's exit status under valgrind is read by soak/run from the log.
  return servers.finish(problems.empty() ? 0 : 1);
}
