/*
 * Reads memory, thread and CPU figures of processes, and times how long a server binary takes to
 * open its sockets. The start-up probe forks the binary, polls until every expected socket accepts
 * a connection, lets it settle, samples it through read_status, then stops and reaps it before
 * printing.
 */
#include "process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/probes.hpp"

namespace zelk::loadgen {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// On failure the three outputs keep their values; startup_probe relies on this by setting them to
// 0 beforehand.
bool read_status(pid_t pid, long& threads, long& rss_kb, long& hwm_kb) {
  const zelk::test::ProcStatus status = zelk::test::proc_status(pid);
  if (status.threads < 0) return false;
  threads = status.threads;
  rss_kb = status.vm_rss_kb;
  hwm_kb = status.vm_hwm_kb;
  return true;
}

// User plus system CPU time of a process, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // Searching from the end also copes with a name that contains a parenthesis itself: in "7 (a) b)
  // S" the scan resumes at S.
  const char* p = std::strrchr(text, ')');  // the command name may hold spaces
  if (!p) return -1;
  long utime = -1, stime = -1;
  // Fields after the name: state is the 3rd field of the line, utime the 14th, stime the 15th.
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) !=
      2) {
    return -1;
  }
  return utime + stime;
}

double own_cpu_ms() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return -1;
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

int startup_probe(const Options& o) {
  const char* dir = std::getenv("ZELK_SOCKET_DIR");
  if (!dir || !*dir) die("--startup needs ZELK_SOCKET_DIR");
  std::vector<std::string> paths;
  for (const char* name : {"serpapi", "serper", "exa", "scraperapi", "scrapfly", "ping"}) {
    paths.push_back(std::string(dir) + "/zelk_broker_" + name + "/rpc.sock");
  }
  for (const auto& p : paths) ::unlink(p.c_str());  // no stale file may look ready

  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::execl(o.startup.c_str(), o.startup.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _Exit skips exit handlers and the flushing of stdio buffers
    // copied from the parent, and the parent's waitpid then notices the early end.
    std::_Exit(127);
  }
  std::vector<bool> ready(paths.size(), false);
  std::size_t ready_count = 0;
  double ready_ms = -1;
  const auto limit = t0 + std::chrono::seconds(10);
  while (Clock::now() < limit) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!ready[i] && zelk::test::connectable(paths[i])) {
        ready[i] = true;
        ++ready_count;
      }
    }
    if (ready_count == paths.size()) {
      ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    int status;
    // With WNOHANG, waitpid returns 0 while the child runs, so a match means it has ended and
    // waiting for its sockets is pointless.
    if (::waitpid(pid, &status, WNOHANG) == pid) die("the server exited during start-up");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  long threads = 0, rss = 0, hwm = 0;
  // After 10 seconds without all sockets ready_ms is still -1: sampling is skipped, the child is
  // stopped all the same, and the result is 1.
  if (ready_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    read_status(pid, threads, rss, hwm);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  bool reaped = false;
  // Allows about 3 seconds, 300 polls of 10 ms, for an orderly end before SIGKILL. Until waitpid
  // reaps the child its pid cannot be reused, so the signals reach no other process.
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (o.json) {
    std::printf("{\"ready_ms\":%.2f,\"rss_kb\":%ld,\"threads\":%ld,\"hwm_kb\":%ld}\n", ready_ms,
                rss, threads, hwm);
  } else {
    std::printf(
        "all six sockets connectable after %.2f ms; after %.1f s: VmRSS %ld kB, "
        "threads %ld, VmHWM %ld kB\n",
        ready_ms, o.settle, rss, threads, hwm);
  }
  return ready_ms >= 0 ? 0 : 1;
}

}  // namespace zelk::loadgen
