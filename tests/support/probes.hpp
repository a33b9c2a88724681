// What tests, benchmarks and the soak look at from outside a process: whether a Unix socket takes
// connections, and the figures of /proc/<pid>/status.
//
//   if (zelk::test::connectable(dir + "/zelk_broker_ping/rpc.sock")) ...
//   long kb = zelk::test::proc_status(pid).vm_rss_kb;          // -1 if it cannot be read
//   long threads = zelk::test::self_proc_status().threads;
//
// Header-only and free of the project's libraries (POSIX and the standard library alone), so a
// stand-alone tool can include it as it is.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace zelk::test {

// Connects to a Unix socket; the descriptor, or -1 on failure (a path too long included).
inline int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a listener accepts connections at `path` (the connection is closed straight away).
inline bool connectable(const std::string& path) {
  int fd = connect_unix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The figures of a process's status file that the runs watch; -1 where one could not be read
// (all of them when the process is gone).
struct ProcStatus {
  long vm_rss_kb = -1;    // resident now
  long vm_hwm_kb = -1;    // resident at the peak so far
  long rss_anon_kb = -1;  // the anonymous part of the resident memory (heap, stacks)
  long threads = -1;
};

namespace detail {
inline ProcStatus read_proc_status(const std::string& file) {
  struct Field {
    std::string_view name;
    long ProcStatus::*figure;
  };
  static constexpr Field fields[] = {{"VmRSS:", &ProcStatus::vm_rss_kb},
                                     {"VmHWM:", &ProcStatus::vm_hwm_kb},
                                     {"RssAnon:", &ProcStatus::rss_anon_kb},
                                     {"Threads:", &ProcStatus::threads}};
  ProcStatus status;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    for (const Field& f : fields) {
      // "VmRSS:\t  1234 kB": the number after the name, in kB for the memory figures.
      if (line.starts_with(f.name))
        status.*f.figure = std::strtol(line.c_str() + f.name.size(), nullptr, 10);
    }
  }
  return status;
}
}  // namespace detail

// /proc/<pid>/status.
inline ProcStatus proc_status(pid_t pid) {
  return detail::read_proc_status("/proc/" + std::to_string(pid) + "/status");
}

// /proc/self/status: the calling process.
inline ProcStatus self_proc_status() {
  return detail::read_proc_status("/proc/self/status");
}

}  // namespace zelk::test
