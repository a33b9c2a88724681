/*
 * Measures processes through /proc. sample() takes one reading and can sort descriptors by
 * matching their socket inodes with the kernel's tables. RssTrack averages such readings over two
 * windows of the run: on_answer feeds it, finish fills in a missing last reading, and growth() is
 * valid only once checked() is true. PeakSampler takes readings on its own thread until stop()
 * joins it and hands back the maxima.
 */
#include "watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/probes.hpp"

namespace zelk::soak {

namespace {

// The inodes in `column` of the /proc/net tables; with `named`, only rows that go on past that
// column (a Unix socket's path: listeners and the connections they accepted).
std::set<unsigned long> socket_inodes(const std::vector<std::string>& files, int column,
                                      bool named = false) {
  // Columns count from 0. A table that cannot be opened, such as tcp6 without IPv6, simply adds
  // nothing.
  std::set<unsigned long> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string field, rest;
      for (int i = 0; i <= column && ss >> field; ++i) {
        // In /proc/net/unix the inode is column 6 and the path follows it, so reading one more
        // field succeeds only for a named socket.
        if (i == column && (!named || ss >> rest))
          out.insert(std::strtoul(field.c_str(), nullptr, 10));
      }
    }
  }
  return out;
}

}  // namespace

ProcSample sample(pid_t pid, bool classify) {
  ProcSample s;
  const test::ProcStatus status = test::proc_status(pid);
  s.rss_kb = status.vm_rss_kb;
  s.threads = status.threads;
  std::error_code ec;
  // The tables are read before the descriptors are listed, so a socket opened in between matches
  // none of them and counts as fd_other.
  std::set<unsigned long> unix_inodes, named_unix_inodes, tcp_inodes;
  if (classify) {
    unix_inodes = socket_inodes({"/proc/net/unix"}, 6);
    named_unix_inodes = socket_inodes({"/proc/net/unix"}, 6, true);
    tcp_inodes = socket_inodes({"/proc/net/tcp", "/proc/net/tcp6"}, 9);
  }
  long n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++n;
    if (!classify) continue;
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(entry.path(), lec).string();
    unsigned long ino = 0;
    // A socket's link reads like "socket:[12345]", giving inode 12345. A descriptor closed
    // meanwhile yields an empty target and falls to fd_other.
    if (std::sscanf(target.c_str(), "socket:[%lu]", &ino) == 1) {
      // Named sockets are in unix_inodes too, so they must be tested first or they would count as
      // pairs.
      if (named_unix_inodes.count(ino))
        ++s.fd_unix;
      else if (unix_inodes.count(ino))
        ++s.fd_pair;
      else if (tcp_inodes.count(ino))
        ++s.fd_tcp;
      else
        ++s.fd_other;
    } else {
      ++s.fd_other;
    }
  }
  // If the directory could not be opened, fds keeps its initial value instead of a false 0.
  if (!ec) s.fds = n;
  return s;
}

// With 10000 requests, a reading is due every 50 answers and a window spans 1000, about 20
// readings each. The lower bound of 1 keeps tiny runs from a modulo by zero.
RssTrack::RssTrack(const Options& opt)
    : mark(opt.rss_mark),
      requests(opt.requests),
      under_valgrind(opt.under_valgrind()),
      every(std::max<std::uint64_t>(opt.requests / 200, 1)),
      window(std::max<std::uint64_t>(opt.requests / 10, 1)) {}

void RssTrack::on_answer(std::uint64_t count, pid_t pid) {
  if (count == mark) mark_kb = sample(pid, false).rss_kb;
  if (count == requests) last_kb = sample(pid, false).rss_kb;
  // With mark 2000, window 1000 and 10000 requests, readings at 2000 to 2950 go to the first sum
  // and those from 9050 on to the last. A late mark can put one reading in both.
  if (count % every == 0 && count >= mark) {
    auto kb = static_cast<double>(sample(pid, false).rss_kb);
    if (count < mark + window) mark_sum += kb, ++mark_n;
    if (count + window > requests) last_sum += kb, ++last_n;
  }
}

void RssTrack::finish(pid_t pid) {
  if (last_kb < 0) last_kb = sample(pid, false).rss_kb;
}

bool RssTrack::checked() const {
  // Under valgrind the RSS includes valgrind's own memory, so growth says nothing about the
  // server. The counts guard the divisions in growth().
  return !under_valgrind && requests > mark && mark_kb > 0 && mark_n > 0 && last_n > 0;
}

double RssTrack::growth() const {
  // Means of 50000 kB and then 51000 kB give 2.0.
  return 100.0 * (last_sum / last_n - mark_sum / mark_n) / (mark_sum / mark_n);
}

PeakSampler::PeakSampler(const Instance* inst) {
  // The pids are copied into the thread, so it never reads the instances, whose pids may change
  // later.
  thread_ = std::thread([this, pids = std::array<pid_t, 2>{inst[0].pid, inst[1].pid}] {
    while (sampling_.load()) {
      for (int i = 0; i < 2; ++i) {
        ProcSample s = sample(pids[i], false);
        std::lock_guard lock(mutex_);
        // Each field keeps its own maximum, so the three peaks may come from different moments.
        peak_[i].rss_kb = std::max(peak_[i].rss_kb, s.rss_kb);
        peak_[i].threads = std::max(peak_[i].threads, s.threads);
        peak_[i].fds = std::max(peak_[i].fds, s.fds);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

PeakSampler::~PeakSampler() {
  // Destroying a std::thread that is still joinable would end the program.
  if (thread_.joinable()) stop();
}

std::array<ProcSample, 2> PeakSampler::stop() {
  // The flag must be cleared before the join, or the loop would never end. A second call would
  // throw, as the thread is no longer joinable.
  sampling_ = false;
  thread_.join();
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace zelk::soak
