// zelk-mcp-bench: what zelk-mcp costs an MCP host, against a running server.
//
//   zelk-mcp-bench --mcp PATH --socket-dir DIR [--calls N] [--startups N] [--settle S] [--floor]
//
// a) start-up: exec of zelk-mcp until its answer to initialize is read, per start;
// b) idle memory: RssAnon and VmRSS of a bridge that has listed the tools and made one call,
//    `--settle` seconds later;
// c) latency: exa.search posted straight to the exa socket (one kept connection) and the same
//    search as tools/call exa_search through one bridge, one call at a time, interleaved.
//    With --floor, a third path joins the interleaving: the same call through a bare relay
//    (this program run as `--relay SOCKET`: blocking reads and writes, the broker's body echoed
//    in a canned line, nothing parsed), which has the bridge's processes and hand-offs but
//    none of its work. Its added p50 is the floor any stdio bridge stands on here; the median
//    of the bridge's time minus the relay's, call by call, is what the bridge adds above it.
// Prints one JSON line of figures on stdout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/probes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zelk-mcp-bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU time of the calling thread, kernel included.
double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from fd into buffer until `done(buffer)` gives the length of a complete unit.
template <class Done>
std::string read_unit(int fd, std::string& buffer, Done done) {
  for (;;) {
    if (std::size_t n = done(buffer)) {
      std::string unit = buffer.substr(0, n);
      buffer.erase(0, n);
      return unit;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) die("no answer within 30 s");
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) die("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::size_t line_end(const std::string& b) {
  std::size_t nl = b.find('\n');
  return nl == std::string::npos ? 0 : nl + 1;
}

std::size_t http_end(const std::string& b) {
  std::size_t head = b.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t cl = b.find("content-length:");
  if (cl == std::string::npos || cl > head) cl = b.find("Content-Length:");
  if (cl == std::string::npos || cl > head) die("answer without Content-Length");
  std::size_t length = std::strtoul(b.c_str() + cl + 15, nullptr, 10);
  return b.size() >= head + 4 + length ? head + 4 + length : 0;
}

class Bridge {
 public:
  Bridge(const std::string& binary, const std::string& socket_dir,
         std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string b = binary, env = "ZELK_SOCKET_DIR=" + socket_dir;
    std::vector<char*> argv{b.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {env.data(), nullptr};
    if (posix_spawn(&pid_, b.c_str(), &actions, nullptr, argv.data(), envp) != 0) die("spawn " + b);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Bridge() {
    ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string ask(const std::string& line) {
    if (!write_all(to_, line + "\n")) die("bridge stdin closed");
    return read_unit(from_, buffer_, line_end);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// CPU time the process has run, from the scheduler's account (ns precision).
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1000;
  in >> ns;
  return ns / 1000;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr const char* initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
constexpr const char* params = R"({"query":"benchmark","num_results":10})";

// POST /rpc of exa.search with `params`, as the direct client sends it.
std::string exa_request() {
  std::string body =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"exa.search","params":)") + params + "}";
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bare relay of --floor: each tools/call line becomes one POST of `request` on a kept
// connection to `socket`, the answer's body goes back inside a canned line; initialize,
// tools/list and ping get canned answers. Blocking calls only: one wake-up per hand-off.
int relay(const std::string& socket, const std::string& request) {
  const int fd = zelk::test::connect_unix(socket);
  if (fd < 0) die("connect " + socket);
  std::string in, from_broker;
  for (;;) {
    std::size_t nl;
    while ((nl = in.find('\n')) == std::string::npos) {
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = in.substr(0, nl);
    in.erase(0, nl + 1);
    std::string out;
    if (line.find("\"tools/call\"") != std::string::npos) {
      if (!write_all(fd, request)) die("relay: write to the socket");
      std::string answer = read_unit(fd, from_broker, http_end);
      out = R"({"id":2,"jsonrpc":"2.0","result":{"isError":false,"body":)" +
            answer.substr(answer.find("\r\n\r\n") + 4) + "}}\n";
    } else if (line.find("\"initialize\"") != std::string::npos) {
      out = R"({"id":0,"jsonrpc":"2.0","result":{"protocolVersion":"2025-11-25"}})"
            "\n";
    } else if (line.find("\"tools/list\"") != std::string::npos) {
      out = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"exa_search"}]}})"
            "\n";
    } else {
      out = R"({"id":3,"jsonrpc":"2.0","result":{}})"
            "\n";
    }
    if (!write_all(1, out)) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--relay") return relay(argv[2], exa_request());
  std::string mcp, dir;
  int calls = 2000, startups = 20;
  double settle = 1;
  bool floor = false;
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--floor") {
      floor = true;
      --i;
      continue;
    }
    if (i + 1 >= argc)
      die("unknown argument " + std::string(a));
    else if (a == "--mcp")
      mcp = argv[i + 1];
    else if (a == "--socket-dir")
      dir = argv[i + 1];
    else if (a == "--calls")
      calls = std::atoi(argv[i + 1]);
    else if (a == "--startups")
      startups = std::atoi(argv[i + 1]);
    else if (a == "--settle")
      settle = std::atof(argv[i + 1]);
    else
      die("unknown argument " + std::string(a));
  }
  if (mcp.empty() || dir.empty() || calls < 1 || startups < 1) {
    std::fprintf(stderr,
                 "usage: zelk-mcp-bench --mcp PATH --socket-dir DIR [--calls N] "
                 "[--startups N] [--settle S] [--floor]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  // a) start-up, next to the floor of any stdio server: /bin/cat echoing the same line
  std::vector<double> start_ms, cat_ms;
  for (int i = 0; i < startups; ++i) {
    auto t = Clock::now();
    {
      Bridge b(mcp, dir);
      std::string answer = b.ask(initialize);
      start_ms.push_back(us_since(t) / 1000);
      if (answer.find("\"protocolVersion\"") == std::string::npos) die("bad initialize answer");
    }
    t = Clock::now();
    Bridge cat("/bin/cat", dir);
    cat.ask(initialize);
    cat_ms.push_back(us_since(t) / 1000);
  }

  // c) latency, and the bridge for b)
  Bridge bridge(mcp, dir);
  bridge.ask(initialize);
  if (bridge.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").find("exa_search") ==
      std::string::npos)
    die("exa_search is not listed: is the server running with its exa broker?");
  std::string sock = dir + "/zelk_broker_exa/rpc.sock";
  const int fd = zelk::test::connect_unix(sock);
  if (fd < 0) die("connect " + sock);
  const std::string request = exa_request();
  std::optional<Bridge> relay_bridge;
  if (floor) {
    relay_bridge.emplace("/proc/self/exe", dir, std::vector<std::string>{"--relay", sock});
    relay_bridge->ask(initialize);
  }
  std::string call =
      std::string(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"exa_search","arguments":)") +
      params + "}}";
  // The stdio round trip alone: ping, answered by the bridge itself.
  std::vector<double> ping;
  for (int i = 0; i < 1000; ++i) {
    auto t = Clock::now();
    bridge.ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    if (i >= 100) ping.push_back(us_since(t));
  }
  std::string sock_buffer;
  std::vector<double> direct, through, relayed;
  int errors = 0;
  double cpu_start = 0, relay_cpu_start = 0;
  double client_cpu = 0;  // this thread's CPU in the direct calls: a client's share of one call
  const int warmup = std::max(50, calls / 10);
  for (int i = 0; i < warmup + calls; ++i) {
    auto t = Clock::now();
    const double c0 = thread_cpu_us();
    if (!write_all(fd, request)) die("write to the socket");
    std::string answer = read_unit(fd, sock_buffer, http_end);
    double d = us_since(t);
    if (i >= warmup) client_cpu += thread_cpu_us() - c0;
    errors += answer.find("\"result\"") == std::string::npos;
    t = Clock::now();
    answer = bridge.ask(call);
    double m = us_since(t);
    errors += answer.find("\"isError\":false") == std::string::npos;
    if (i + 1 == warmup) cpu_start = cpu_us(bridge.pid());
    if (i >= warmup) {
      direct.push_back(d);
      through.push_back(m);
    }
    if (relay_bridge) {
      t = Clock::now();
      answer = relay_bridge->ask(call);
      double r = us_since(t);
      errors += answer.find("\"isError\":false") == std::string::npos;
      if (i + 1 == warmup) relay_cpu_start = cpu_us(relay_bridge->pid());
      if (i >= warmup) relayed.push_back(r);
    }
  }
  ::close(fd);
  const double cpu_per_call = (cpu_us(bridge.pid()) - cpu_start) / calls;
  std::string floor_figures;
  if (relay_bridge) {
    // Call by call, the bridge next to the relay that ran just after it: a difference that
    // drifts less with the machine's load than the difference of two medians.
    std::vector<double> above;
    for (std::size_t k = 0; k < relayed.size(); ++k) above.push_back(through[k] - relayed[k]);
    char figures[200];
    const double r50 = percentile(relayed, 0.5);
    std::snprintf(
        figures, sizeof figures,
        ",\"floor_p50_us\":%.1f,\"floor_added_p50_us\":%.1f,\"floor_cpu_us_per_call\":%.1f,"
        "\"above_floor_paired_p50_us\":%.1f",
        r50, r50 - percentile(direct, 0.5), (cpu_us(relay_bridge->pid()) - relay_cpu_start) / calls,
        percentile(above, 0.5));
    floor_figures = figures;
  }

  // b) idle memory
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const zelk::test::ProcStatus idle = zelk::test::proc_status(bridge.pid());

  double d50 = percentile(direct, 0.5), m50 = percentile(through, 0.5);
  std::printf(
      "{\"startup_ms_p50\":%.2f,\"startup_ms_max\":%.2f,\"cat_startup_ms_p50\":%.2f,"
      "\"ping_p50_us\":%.1f,\"rss_anon_kb\":%ld,\"vm_rss_kb\":%ld,"
      "\"calls\":%d,\"errors\":%d,\"direct_p50_us\":%.1f,\"mcp_p50_us\":%.1f,\"added_p50_us\":%.1f,"
      "\"direct_p99_us\":%.1f,\"mcp_p99_us\":%.1f,\"mcp_cpu_us_per_call\":%.1f,\"client_cpu_us_per_"
      "call\":%.1f%s}\n",
      percentile(start_ms, 0.5), percentile(start_ms, 1.0), percentile(cat_ms, 0.5),
      percentile(ping, 0.5), idle.rss_anon_kb, idle.vm_rss_kb, calls, errors, d50, m50, m50 - d50,
      percentile(direct, 0.99), percentile(through, 0.99), cpu_per_call, client_cpu / calls,
      floor_figures.c_str());
  return errors ? 1 : 0;
}
