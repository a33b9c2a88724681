/*
 * Runs the two servers as child processes, each with its own environment and socket directory
 * under one scratch directory. The constructor builds the environments and forks both, wait_ready
 * polls their sockets, and finish ends them and removes or keeps the directory. An instance's pid
 * is the shared state: above zero it names a child to stop, and -1 means there is none. Servers
 * has no destructor, so finish must be called on each way out.
 */
#include "servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/probes.hpp"
#include "support/test_ca.hpp"

namespace zelk::soak {

namespace {

using namespace std::chrono_literals;

// The pointer arrays borrow the strings of argv and env and end in a null pointer, as execve
// requires. They are built before the fork because a child of a threaded process should make only
// async-signal-safe calls until it execs. The death signal set below is tied to the thread that
// forks, so call this from one that lives as long as the driver.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log_path) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // The server goes when the driver goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Nothing of ours (the mocks' listening sockets, our pipes) leaks into the server.
    ::close_range(3, ~0U, 0);
    ::execve(a[0], a.data(), e.data());
    // Reached only when execve failed. _Exit skips exit handlers and the stdio buffers copied from
    // the driver, which would otherwise be written twice. The parent learns of the failure when
    // waitpid reports the child's end.
    std::_Exit(127);
  }
  return pid;
}

// Whether every socket of `inst` accepts connections within `limit` (false once it has ended).
bool came_up(const Instance& inst, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status;
    // A server that ended at start-up is noticed here, so the wait does not run to its limit.
    if (::waitpid(inst.pid, &status, WNOHANG) == inst.pid) return false;
    bool all = true;
    // Stops at the first socket that refuses; the next round tries them all again from the start.
    for (int s = 0; s < SvcCount && all; ++s) all = test::connectable(inst.socket(s));
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Stops a server (it has no orderly shutdown; SIGTERM ends it) and reaps it.
int stop(Instance& inst, std::chrono::seconds limit) {
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (inst.pid <= 0) return -1;
  ::kill(inst.pid, SIGTERM);
  int status = 0;
  auto until = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(inst.pid, &status, WNOHANG);
    if (r == inst.pid) break;
    // A server that outlives the limit is killed. SIGKILL cannot be caught, so the blocking
    // waitpid that follows returns.
    if (Clock::now() > until) {
      ::kill(inst.pid, SIGKILL);
      ::waitpid(inst.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Makes a second stop of the same instance do nothing.
  inst.pid = -1;
  return status;
}

}  // namespace

Servers::Servers(const Options& opt, const Origins& origins) : opt_(opt) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zelk-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  dir_ = tmpl;
  inst[0] = {"main", dir_ + "/main", -1};
  inst[1] = {"fault", dir_ + "/fault", -1};
  // The children inherit nothing from the driver's environment except HOME, which falls back to
  // the scratch directory when unset.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : dir_;
  auto base_env = [&](const Instance& i) {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "NO_COLOR=1",
                                    "ZELK_SOCKET_DIR=" + i.socket_dir};
  };
  std::vector<std::string> main_env = base_env(inst[0]);
  // Each name yields a key and a URL whose path is the name in lower case: SERPER gives
  // SERPER_API_URL ending in /serper. All five share one mock, and the path tells them apart.
  for (std::string v : {"EXA", "SERPAPI", "SERPER", "SCRAPERAPI", "SCRAPFLY"}) {
    std::string lower;
    for (char c : v) lower.push_back(static_cast<char>(std::tolower(c)));
    main_env.push_back(v + "_API_KEYS=soak-key-" + lower);
    main_env.push_back(v + "_API_URL=" + origins.https + "/" + lower);
  }
  main_env.push_back("ZELK_EXTRA_CA_CERTS=" + test::test_pki().ca_file);
  // The fault instance trusts only the built-in roots, so the mock's certificate is untrusted.
  std::vector<std::string> fault_env = base_env(inst[1]);
  // Each entry sets up one failure: exa meets the untrusted certificate, serpapi has a URL but no
  // key, serper and scrapfly point at closed ports, and scraperapi uses plain HTTP.
  fault_env.insert(fault_env.end(), {
                                        "EXA_API_KEYS=soak-key-exa",
                                        "EXA_API_URL=" + origins.https + "/exa",
                                        "SERPAPI_API_URL=" + origins.https + "/serpapi",
                                        "SERPER_API_KEYS=soak-key-serper",
                                        "SERPER_API_URL=" + origins.closed_https,
                                        "SCRAPERAPI_API_KEYS=soak-key-scraperapi",
                                        "SCRAPERAPI_API_URL=" + origins.http + "/scraperapi",
                                        "SCRAPFLY_API_KEYS=soak-key-scrapfly",
                                        "SCRAPFLY_API_URL=" + origins.closed_http,
                                    });
  std::vector<std::string> main_argv = {opt.server};
  if (opt.under_valgrind()) {
    // execve does not search PATH, so the full path is needed. The server's own path comes last,
    // as the program for valgrind to run.
    main_argv = {"/usr/bin/valgrind",
                 "--tool=memcheck",
                 "--leak-check=full",
                 "--show-leak-kinds=definite,indirect",
                 "--errors-for-leak-kinds=definite,indirect",
                 "--error-exitcode=3",
                 "--num-callers=30",
                 "--log-file=" + opt.valgrind_log,
                 opt.server};
  }
  inst[0].pid = spawn(main_argv, main_env, dir_ + "/main.log");
  inst[1].pid = spawn({opt.server}, fault_env, dir_ + "/fault.log");
}

// The instances are waited for in turn, each with its own limit, so the worst case is twice the
// limit.
bool Servers::wait_ready() {
  for (auto& i : inst) {
    if (!came_up(i, opt_.under_valgrind() ? 300s : 60s)) {
      std::fprintf(stderr, "soak: the %s instance did not come up (see %s/%s.log)\n",
                   i.label.c_str(), dir_.c_str(), i.label.c_str());
      return false;
    }
  }
  return true;
}

int Servers::finish(int code) {
  // Both must be gone before the directory is removed, since their sockets and logs are in it.
  for (auto& i : inst) stop(i, opt_.under_valgrind() ? 120s : 10s);
  if (!opt_.keep_dir && code == 0)
    std::filesystem::remove_all(dir_);
  else
    std::printf("soak: logs and sockets kept in %s\n", dir_.c_str());
  return code;
}

}  // namespace zelk::soak
