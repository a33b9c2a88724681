// The server process as a run sees it: /proc samples of a watched process during a load run,
// and the start-up probe (--startup), which starts the server and times its six sockets.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "options.hpp"

namespace zelk::loadgen {

struct ProcPeak {
  double cpu_ms = -1;  // user + system CPU time of the watched process during the run
  long threads_peak = 0;
  long rss_peak_kb = 0;
  long hwm_kb = 0;
};

// The Threads, VmRSS and VmHWM lines of /proc/PID/status; false when it cannot be read.
bool read_status(pid_t pid, long& threads, long& rss_kb, long& hwm_kb);

// User plus system CPU time of a process, in clock ticks; -1 when unreadable.
long cpu_ticks(pid_t pid);

// Samples /proc/PID/status every 10 ms from its own thread until stopped (PID 0: does nothing).
class Watcher {
 public:
  explicit Watcher(pid_t pid) : pid_(pid) {
    if (pid_ > 0) {
      cpu0_ = cpu_ticks(pid_);
      thread_ = std::thread([this] { loop(); });
    }
  }
  ~Watcher() { stop(); }
  ProcPeak stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
      sample();
      long cpu1 = cpu_ticks(pid_);
      if (cpu0_ >= 0 && cpu1 >= 0) {
        peak_.cpu_ms = static_cast<double>(cpu1 - cpu0_) * 1000.0 /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
    return peak_;
  }

 private:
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
  long cpu0_ = -1;
  std::atomic<bool> done_{false};
  ProcPeak peak_;
  std::thread thread_;
};

// --startup: starts o.startup, times until the six sockets under $ZELK_SOCKET_DIR accept
// connections, reads its VmRSS and threads after o.settle seconds, and stops it. The exit status.
int startup_probe(const Options& o);

}  // namespace zelk::loadgen
