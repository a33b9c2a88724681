// What the soak watches of the server processes through /proc: resident memory, threads and
// descriptors (by kind), the main instance's VmRSS over the run, and the peaks of both.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "options.hpp"
#include "servers.hpp"

namespace zelk::soak {

struct ProcSample {
  long rss_kb = -1;
  long threads = -1;
  long fds = -1;
  long fd_unix = 0, fd_tcp = 0, fd_other = 0;
  // Unnamed Unix sockets: libcurl's wake-up socket pair, one per multi handle, kept as long as
  // the handle (the clients open theirs with their first transfer). Reported, not compared.
  long fd_pair = 0;
};

// VmRSS, threads and the number of descriptors; with `classify`, the descriptors by kind too.
ProcSample sample(pid_t pid, bool classify);

// The main instance's VmRSS as the answers go by. A single reading swings with what happens to
// be in flight (bodies up to 2 MiB on 128 connections), so growth is judged on the mean of the
// readings over the tenth of the run after the --rss-mark'th answer against the mean over the
// last tenth; the single readings at the mark and at the last answer are reported beside them.
struct RssTrack {
  explicit RssTrack(const Options& opt);

  // Called by the client loop's thread with the running count of answers.
  void on_answer(std::uint64_t count, pid_t pid);
  // After the load: the last single reading, if the run ended short of its last answer.
  void finish(pid_t pid);
  // Whether the run was long enough (and not under valgrind) to judge growth.
  bool checked() const;
  // The growth of the mean from the window after the mark to the last window, in percent.
  double growth() const;
  double mark_mean() const { return mark_sum / mark_n; }
  double last_mean() const { return last_sum / last_n; }

  std::uint64_t mark, requests;
  bool under_valgrind;
  std::uint64_t every, window;  // a reading every `every` answers; windows of `window` answers
  long mark_kb = -1, last_kb = -1;
  double mark_sum = 0, last_sum = 0;
  int mark_n = 0, last_n = 0;
};

// The peak VmRSS, threads and descriptors of both instances, sampled beside the load every
// 200 ms on a thread of its own from construction until stop().
class PeakSampler {
 public:
  explicit PeakSampler(const Instance* inst);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  std::array<ProcSample, 2> stop();

 private:
  std::atomic<bool> sampling_{true};
  std::mutex mutex_;
  std::array<ProcSample, 2> peak_;
  std::thread thread_;
};

}  // namespace zelk::soak
