/*
 * Turns a finished run into a verdict in three steps that share one Findings. read_the_mock first
 * adds what the mock recorded, because judge and print_summary both use those fields. judge then
 * compares the end state with the baseline and returns a sentence for each problem, so an empty
 * list is a pass. print_summary prints the figures and ends with that list. judge also changes the
 * instances: one found dead loses its pid, so judge has to run before the servers are stopped.
 */
#include "report.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "https/client.hpp"

namespace zelk::soak {

namespace {

// strftime's output here has 20 characters, as in 2024-01-01T00:00:00Z, so it fits the buffer with
// its terminator. The Z is true only because gmtime_r, not localtime_r, splits the time.
std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

}  // namespace

// Works from one copy of the mock's request list, so the count of slow calls and the notes on
// unanswered requests describe the same moment.
void read_the_mock(Findings& f, const test::MockProvider& mock, const Run& run) {
  f.abandoned = mock.abandoned();
  std::vector<test::Recorded> seen = mock.requests();
  for (const test::Recorded& r : seen) {
    // The marker may stand in the target or in the body. The two tests are joined in one condition
    // so that a request carrying it in both still counts once.
    if (r.target.find("zk.hang.") != std::string::npos ||
        r.body.find("zk.hang.") != std::string::npos)
      ++f.hang_seen;
  }
  // For each request that timed out, looks for its id in what the mock received. This tells a
  // request that never got past the server from one that reached the provider.
  for (std::uint64_t id : run.timed_out) {
    std::string note = "request id " + std::to_string(id) + ": ";
    std::string found;
    for (const test::Recorded& r : seen) {
      for (const std::string* text : {&r.target, &r.body}) {
        // Goes through every occurrence of the id, not just the first, since an earlier one may be
        // part of a longer number. Stepping by one character keeps overlapping matches.
        for (auto at = text->find(std::to_string(id)); at != std::string::npos;
             at = text->find(std::to_string(id), at + 1)) {
          std::size_t end = at + std::to_string(id).size();
          // The id must not touch another digit on either side: id 42 is found in "zk.slow.42" but
          // not in "zk.slow.142" or "zk.slow.421". The casts are needed because isdigit is
          // undefined for negative char values.
          bool whole =
              (at == 0 || !std::isdigit(static_cast<unsigned char>((*text)[at - 1]))) &&
              (end >= text->size() || !std::isdigit(static_cast<unsigned char>((*text)[end])));
          // A "zk." must start somewhere before the id, which rules out numbers in text ahead of
          // any script name. Only the first match is kept, so the note names the earliest request
          // in the mock's list.
          if (whole && text->rfind("zk.", at) != std::string::npos && found.empty())
            found = "the mock received " + r.method + " " +
                    zelk::https::url_without_query(r.target) + " on its TLS connection " +
                    std::to_string(r.connection);
        }
      }
    }
    f.timeout_notes.push_back(note + (found.empty() ? "the mock never received it" : found));
  }
}

// The checks are independent and none returns early, so one run reports all its problems together.
// Index 0 is the main instance and 1 the fault instance, in inst as in the Findings arrays.
std::vector<std::string> judge(const Run& run, const Findings& f, Instance* inst,
                               const test::MockProvider& mock) {
  const Options& opt = run.opt;
  std::vector<std::string> problems;
  if (f.answered != opt.requests)
    problems.push_back("only " + std::to_string(f.answered) + " of " +
                       std::to_string(opt.requests) + " requests were made within --max-seconds");
  if (run.wrong) problems.push_back(std::to_string(run.wrong) + " wrong answers");
  // checked() has to come first, because growth() divides by reading counts that may be zero.
  // Growth equal to the limit already fails, while a shrinking RSS gives a negative figure and
  // passes.
  if (f.rss.checked() && f.rss.growth() >= rss_growth_limit)
    problems.push_back("VmRSS grew " + std::to_string(f.rss.growth()) + " % after the mark");
  for (int i = 0; i < 2; ++i) {
    // Threads must match exactly, so a thread lost during the run is a problem just as a leaked
    // one is.
    if (f.after[i].threads != f.base[i].threads)
      problems.push_back(inst[i].label + ": threads " + std::to_string(f.after[i].threads) +
                         " after the run, " + std::to_string(f.base[i].threads) + " before");
    // fd_pair is left out of this comparison on purpose of the count's meaning: those descriptors
    // are only shown in the summary.
    if (f.after[i].fd_unix != f.base[i].fd_unix || f.after[i].fd_other != f.base[i].fd_other)
      problems.push_back(
          inst[i].label + ": unix/other descriptors " + std::to_string(f.after[i].fd_unix) + "/" +
          std::to_string(f.after[i].fd_other) + " after the run, " +
          std::to_string(f.base[i].fd_unix) + "/" + std::to_string(f.base[i].fd_other) + " before");
    // Idle provider connections are kept for reuse; at most one per concurrent call.
    if (f.after[i].fd_tcp > static_cast<long>(opt.connections) + f.base[i].fd_tcp)
      problems.push_back(inst[i].label + ": " + std::to_string(f.after[i].fd_tcp) +
                         " TCP descriptors after the run (more than the client connections)");
  }
  if (const std::size_t left = mock.answering())
    problems.push_back("the mock still answers " + std::to_string(left) +
                       " requests: a provider transfer was not given up");
  // A short run may by chance have no abandoned answer, so this applies only from 101 hang-ups on.
  if (run.hangups > 100 && f.abandoned == 0)
    problems.push_back("no slow provider answer was abandoned although clients walked away");
  for (int i = 0; i < 2; ++i) {
    int status;
    // With WNOHANG, waitpid returns 0 while the process runs and its pid once it has ended, so
    // status is read only after it was filled in. Stops are not reported without WUNTRACED, so an
    // end that was not by signal was an exit.
    if (::waitpid(inst[i].pid, &status, WNOHANG) == inst[i].pid) {
      problems.push_back(inst[i].label + " instance died during the run (" +
                         (WIFSIGNALED(status)
                              ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status))) +
                         ")");
      // The process is reaped and its pid may be reused. Setting -1 makes the later stop() skip
      // this instance instead of signalling a stranger.
      inst[i].pid = -1;
    }
  }
  return problems;
}

// Only reads its arguments. The PRIu64 macros match the std::uint64_t counters; a counter whose
// type changes needs its format changed too.
void print_summary(const Run& run, const Findings& f, const Instance* inst,
                   const test::MockProvider& mock, const std::vector<std::string>& problems) {
  const Options& opt = run.opt;
  std::printf("\n== soak summary (%s) ==\n", now_utc().c_str());
  std::printf("requests            %" PRIu64 " of %" PRIu64 " over %u connections, seed %" PRIu64
              "%s\n",
              f.answered, opt.requests, opt.connections, opt.seed,
              opt.under_valgrind() ? " (main instance under valgrind)" : "");
  // The rate covers the load phase alone, while the second time runs from just before the servers
  // were started and so includes start-up and settling.
  std::printf("wall time           %.1f s load (%.0f req/s), %.1f s in all\n", f.load_seconds,
              static_cast<double>(f.answered) / f.load_seconds,
              std::chrono::duration<double>(Clock::now() - f.start).count());
  std::printf("wrong answers       %" PRIu64 " (%" PRIu64 " timeouts)\n", run.wrong, run.timeouts);
  std::printf("client walk-aways   %" PRIu64 " mid-request, %" PRIu64
              " after a slow broker call (mock saw %zu abandoned answers)\n",
              run.half_requests, run.hangups, f.abandoned);
  std::printf("slow calls left     the mock received %zu of them\n", f.hang_seen);
  for (const auto& n : f.timeout_notes) std::printf("unanswered          %s\n", n.c_str());
  std::printf("connections opened  %" PRIu64 "\n", run.reconnects);
  std::printf("mock provider       %zu requests over %zu TLS connections\n", mock.requests().size(),
              mock.connections());
  // The means exist only when both windows hold readings, which checked() guarantees. Otherwise
  // just the last single reading is printed.
  if (f.rss.checked())
    std::printf("main VmRSS          mean %.0f kB over answers %" PRIu64 "-%" PRIu64
                ", %.0f kB over the last %" PRIu64
                ": %+.2f %%, limit %.0f %% (single readings %ld kB at "
                "answer %" PRIu64 ", %ld kB at the last)\n",
                f.rss.mark_mean(), opt.rss_mark, opt.rss_mark + f.rss.window, f.rss.last_mean(),
                f.rss.window, f.rss.growth(), rss_growth_limit, f.rss.mark_kb, opt.rss_mark,
                f.rss.last_kb);
  else
    std::printf("main VmRSS          %ld kB at the last answer (growth not checked)\n",
                f.rss.last_kb);
  // The peak line has no split by kind, because the peak sampler counts descriptors without
  // classifying them.
  for (int i = 0; i < 2; ++i) {
    std::printf(
        "%-6s  before       VmRSS %ld kB, threads %ld, fds %ld (unix %ld, tcp %ld, other %ld)\n",
        inst[i].label.c_str(), f.base[i].rss_kb, f.base[i].threads, f.base[i].fds,
        f.base[i].fd_unix, f.base[i].fd_tcp, f.base[i].fd_other);
    std::printf("        peak         VmRSS %ld kB, threads %ld, fds %ld\n", f.peak[i].rss_kb,
                f.peak[i].threads, f.peak[i].fds);
    std::printf(
        "        after        VmRSS %ld kB, threads %ld, fds %ld (unix %ld, tcp %ld, other %ld, "
        "libcurl wake-up pairs %ld)\n",
        f.after[i].rss_kb, f.after[i].threads, f.after[i].fds, f.after[i].fd_unix,
        f.after[i].fd_tcp, f.after[i].fd_other, f.after[i].fd_pair);
  }
  std::printf("\nper case (requests, wrong):\n");
  for (const auto& [name, n] : run.per_case) {
    // run is const, so operator[] is not available; a case with no entry here had no wrong answer
    // and prints 0.
    auto w = run.wrong_per_case.find(name);
    std::printf("  %-44s %9" PRIu64 " %6" PRIu64 "\n", name.c_str(), n,
                w == run.wrong_per_case.end() ? 0 : w->second);
  }
  if (!run.failures.empty()) {
    std::printf("\nfirst wrong answers:\n");
    for (const auto& wrong : run.failures) {
      std::printf("- %s\n  request: %s\n  %s\n", wrong.case_name.c_str(), wrong.request.c_str(),
                  wrong.detail.c_str());
    }
  }
  std::printf("\n%s\n", problems.empty() ? "RESULT: PASS" : "RESULT: FAIL");
  for (const auto& p : problems) std::printf("  - %s\n", p.c_str());
  // Pushes the verdict out before the servers are stopped, which can take a while.
  std::fflush(stdout);
}

}  // namespace zelk::soak
