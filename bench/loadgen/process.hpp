// The server process as a run sees it: /proc samples of a watched process during a load run,
// and the start-up probe (--startup), which starts the server and times its six sockets.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "options.hpp"

namespace zelk::loadgen {

struct ProcPeak {
  double cpu_ms = -1;  // user + system CPU time of the watched processes during the run
  long threads_peak = 0;
  long rss_peak_kb = 0;
  long hwm_kb = 0;
};

// The Threads, VmRSS and VmHWM lines of /proc/PID/status; false when it cannot be read.
bool read_status(pid_t pid, long& threads, long& rss_kb, long& hwm_kb);

// User plus system CPU time of a process, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid);

// User plus system CPU time of this process so far (all its threads), in milliseconds.
double own_cpu_ms();

// Samples /proc/PID/status of the watched process every 10 ms from its own thread until stopped
// (PID 0: no samples), and takes the CPU time of the watched process and of `cpu_pids` together:
// a responder made of several processes (a master and its workers) counts as one.
class Watcher {
 public:
  Watcher(pid_t pid, std::vector<pid_t> cpu_pids) : pid_(pid), cpu_pids_(std::move(cpu_pids)) {
    if (pid_ > 0) cpu_pids_.push_back(pid_);
    if (!cpu_pids_.empty()) cpu0_ = total_ticks();
    if (pid_ > 0) thread_ = std::thread([this] { loop(); });
  }
  ~Watcher() { stop(); }
  ProcPeak stop() {
    if (stopped_) return peak_;
    stopped_ = true;
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      sample();
    }
    if (cpu0_ >= 0) {
      long cpu1 = total_ticks();
      if (cpu1 >= 0) {
        peak_.cpu_ms = static_cast<double>(cpu1 - cpu0_) * 1000.0 /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
    return peak_;
  }

 private:
  // The ticks of every process counted; -1 as soon as one cannot be read.
  long total_ticks() const {
    long total = 0;
    for (pid_t p : cpu_pids_) {
      long t = cpu_ticks(p);
      if (t < 0) return -1;
      total += t;
    }
    return total;
  }
  void sample() {
    long threads = 0, rss = 0, hwm = 0;
    if (!read_status(pid_, threads, rss, hwm)) return;
    peak_.threads_peak = std::max(peak_.threads_peak, threads);
    peak_.rss_peak_kb = std::max(peak_.rss_peak_kb, rss);
    peak_.hwm_kb = std::max(peak_.hwm_kb, hwm);
  }
  void loop() {
    while (!done_) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid_;
  std::vector<pid_t> cpu_pids_;  // the watched process included
  long cpu0_ = -1;
  bool stopped_ = false;
  std::atomic<bool> done_{false};
  ProcPeak peak_;
  std::thread thread_;
};

// --startup: starts o.startup, times until the six sockets under $ZELK_SOCKET_DIR accept
// connections, reads its VmRSS and threads after o.settle seconds, and stops it. The exit status.
int startup_probe(const Options& o);

}  // namespace zelk::loadgen
