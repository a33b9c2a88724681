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
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https/client.hpp"
#include "support/mock_provider.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using unix_stream = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using zelk::test::Answer;
using zelk::test::MockProvider;
using zelk::test::Recorded;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::exit(2);
}

// ---- options ------------------------------------------------------------------------------

struct Options {
  std::string server;
  std::uint64_t requests = 1'000'000;
  unsigned connections = 128;
  std::uint64_t seed = 1;
  std::uint64_t rss_mark = 100'000;
  double max_seconds = 3600;
  std::string valgrind_log;  // non-empty: the main instance runs under valgrind memcheck
  bool keep_dir = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--server")
      o.server = value();
    else if (a == "--requests")
      o.requests = std::stoull(value());
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--seed")
      o.seed = std::stoull(value());
    else if (a == "--rss-mark")
      o.rss_mark = std::stoull(value());
    else if (a == "--max-seconds")
      o.max_seconds = std::stod(value());
    else if (a == "--valgrind-log")
      o.valgrind_log = value();
    else if (a == "--keep-dir")
      o.keep_dir = true;
    else
      die("unknown option " + std::string(a));
  }
  if (o.server.empty()) die("--server is required");
  if (o.connections == 0) o.connections = 1;
  return o;
}

// How much the main instance's mean VmRSS may grow from the window after the mark to the last
// window, in percent: one bound for every run, the soak's mix and the stress run's alike.
constexpr double rss_growth_limit = 2.0;

// ---- the server processes -----------------------------------------------------------------

const char* const service_names[] = {"ping", "exa", "serpapi", "serper", "scraperapi", "scrapfly"};
enum Svc { Ping, Exa, Serpapi, Serper, Scraperapi, Scrapfly, SvcCount };

struct Instance {
  std::string label;
  std::string socket_dir;
  pid_t pid = -1;
  std::string socket(int svc) const {
    return socket_dir + "/zelk_broker_" + service_names[svc] + "/rpc.sock";
  }
};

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
    std::_Exit(127);
  }
  return pid;
}

bool connectable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_ready(const Instance& inst, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status;
    if (::waitpid(inst.pid, &status, WNOHANG) == inst.pid) return false;
    bool all = true;
    for (int s = 0; s < SvcCount && all; ++s) all = connectable(inst.socket(s));
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Stops a server (it has no orderly shutdown; SIGTERM ends it) and reaps it.
int stop(Instance& inst, std::chrono::seconds limit) {
  if (inst.pid <= 0) return -1;
  ::kill(inst.pid, SIGTERM);
  int status = 0;
  auto until = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(inst.pid, &status, WNOHANG);
    if (r == inst.pid) break;
    if (Clock::now() > until) {
      ::kill(inst.pid, SIGKILL);
      ::waitpid(inst.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  inst.pid = -1;
  return status;
}

// ---- /proc sampling -----------------------------------------------------------------------

struct ProcSample {
  long rss_kb = -1;
  long threads = -1;
  long fds = -1;
  long fd_unix = 0, fd_tcp = 0, fd_other = 0;
  // Unnamed Unix sockets: libcurl's wake-up socket pair, one per multi handle, kept as long as
  // the handle (the clients open theirs with their first transfer). Reported, not compared.
  long fd_pair = 0;
};

// The inodes in `column` of the /proc/net tables; with `named`, only rows that go on past that
// column (a Unix socket's path: listeners and the connections they accepted).
std::set<unsigned long> socket_inodes(const std::vector<std::string>& files, int column,
                                      bool named = false) {
  std::set<unsigned long> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string field, rest;
      for (int i = 0; i <= column && ss >> field; ++i) {
        if (i == column && (!named || ss >> rest))
          out.insert(std::strtoul(field.c_str(), nullptr, 10));
      }
    }
  }
  return out;
}

ProcSample sample(pid_t pid, bool classify) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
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
    if (std::sscanf(target.c_str(), "socket:[%lu]", &ino) == 1) {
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
  if (!ec) s.fds = n;
  return s;
}

// ---- requests and their expected answers --------------------------------------------------

std::string rpc_http(std::string_view body, std::string_view content_type = "application/json") {
  std::string out = "POST /rpc HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

std::string call(std::uint64_t id, std::string_view method, std::string_view params) {
  std::string b = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"";
  b.append(method).append("\"");
  if (!params.empty()) b.append(",\"params\":").append(params);
  b.append("}");
  return b;
}

std::string ok_body(std::uint64_t id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) +
         ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}";
}

std::string json_str(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string err_body(std::uint64_t id, int code, std::string_view message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + json_str(message) +
         "},\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
}

constexpr std::string_view json_ct = "application/json";
constexpr std::string_view text_ct = "text/plain; charset=utf-8";

struct Expect {
  unsigned status = 200;
  std::string content_type;  // "" : no content-type header
  std::string allow;         // "" : no allow header
  std::string body;          // exact, unless `shape` is set
  std::function<bool(std::string_view)> shape;
  bool closes = false;  // the server must close after this answer
};

enum class Special { None, HalfRequest, Hangup };

struct Case {
  std::string name;
  unsigned weight = 1;
  bool head = false;
  Special special = Special::None;
  std::function<std::string(std::uint64_t id)> request;
  std::function<Expect(std::uint64_t id)> expect;
};

struct Target {
  int instance;  // 0 main, 1 fault
  int svc;
  unsigned weight;
  std::vector<Case> cases;
  std::vector<unsigned> cumulative;
  unsigned total = 0;
  void seal() {
    total = 0;
    cumulative.clear();
    for (auto& c : cases) cumulative.push_back(total += c.weight);
  }
  const Case& pick(std::uint64_t r) const {
    unsigned x = static_cast<unsigned>(r % total);
    std::size_t i = 0;
    while (cumulative[i] <= x) ++i;
    return cases[i];
  }
};

// What a service says about itself.
struct Descr {
  std::string title, manifest;
};
const Descr descr[] = {
    {"Zelk Broker Ping", "Ping/pong health-check service for testing and monitoring"},
    {"Zelk Broker Exa", "AI-powered semantic search via exa.ai"},
    {"Zelk Broker SerpAPI", "Google search via SerpAPI"},
    {"Zelk Broker Serper", "Google search via serper.dev"},
    {"Zelk Broker ScraperAPI", "Web scraping via ScraperAPI"},
    {"Zelk Broker Scrapfly", "Web scraping via scrapfly.io with anti-bot bypass"},
};

// "2026-12-17T02:24:35.071968147+00:00": a fraction of 0, 3, 6 or 9 digits, as few as the
// nanoseconds need (a fraction that ends in three zeros is written shorter).
bool is_timestamp(std::string_view t) {
  const std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  const std::string_view zone = "+00:00";
  if (t.size() < pattern.size() + zone.size() || t.substr(t.size() - zone.size()) != zone)
    return false;
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd' ? !digits(t.substr(i, 1)) : t[i] != pattern[i]) return false;
  }
  std::string_view fraction = t.substr(pattern.size(), t.size() - pattern.size() - zone.size());
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  if (fraction.size() != 3 && fraction.size() != 6 && fraction.size() != 9) return false;
  if (!digits(fraction)) return false;
  // Shortest form: a longer fraction never ends in "000".
  return fraction.size() == 3 || fraction.substr(fraction.size() - 3) != "000";
}

// The answers of the stand-in providers and what the brokers make of them.
namespace provider {
const std::string exa_search =
    R"({"requestId":"r1","results":[{"id":"https://en.wikipedia.org/wiki/Unix_domain_socket","title":"Unix domain socket - Wikipedia","url":"https://en.wikipedia.org/wiki/Unix_domain_socket","score":0.91,"publishedDate":"2024-01-01"}]})";
const std::string exa_search_result =
    R"({"results":[{"score":0.91,"title":"Unix domain socket - Wikipedia","url":"https://en.wikipedia.org/wiki/Unix_domain_socket"}]})";
const std::string exa_contents =
    R"({"results":[{"id":"https://example.com/","title":"Example Domain","url":"https://example.com/","text":"This domain is for use in illustrative examples in documents."}]})";
const std::string exa_contents_result =
    R"({"results":[{"text":"This domain is for use in illustrative examples in documents.","title":"Example Domain","url":"https://example.com/"}]})";
const std::string serpapi_web =
    R"({"search_metadata":{"status":"Success"},"organic_results":[{"position":1,"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine."}]})";
const std::string serpapi_images =
    R"({"images_results":[{"title":"Socket diagram","original":"https://example.com/socket.png","source":"example.com","thumbnail":"https://example.com/t.png"}]})";
const std::string serpapi_news =
    R"({"news_results":[{"title":"Sockets in the news","link":"https://example.com/news","source":{"name":"Example News"},"date":"2 hours ago"}]})";
const std::string serper_web =
    R"({"organic":[{"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine.","position":1}]})";
const std::string serper_images =
    R"({"images":[{"title":"Socket diagram","imageUrl":"https://example.com/socket.png","source":"example.com"}]})";
const std::string serper_news =
    R"({"news":[{"title":"Sockets in the news","link":"https://example.com/news","source":"Example News","date":"2 hours ago"}]})";
const std::string web_result =
    R"({"results":[{"snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine.","title":"unix(7) - Linux manual page","url":"https://man7.org/linux/man-pages/man7/unix.7.html"}]})";
const std::string images_result =
    R"({"results":[{"image_url":"https://example.com/socket.png","source":"example.com","title":"Socket diagram"}]})";
// SerpApi gives a news result's source as an object; its name is the source.
const std::string serpapi_news_result =
    R"({"results":[{"date":"2 hours ago","source":"Example News","title":"Sockets in the news","url":"https://example.com/news"}]})";
const std::string serper_news_result =
    R"({"results":[{"date":"2 hours ago","source":"Example News","title":"Sockets in the news","url":"https://example.com/news"}]})";
const std::string page = "<html><body><h1>Example Domain</h1></body></html>";
const std::string scrapfly_page =
    R"({"result":{"content":"<html><body><h1>Example Domain</h1></body></html>","status_code":200}})";
const std::string page_result =
    R"({"content":"<html><body><h1>Example Domain</h1></body></html>","status_code":200})";
const std::string not_json = "<html>surely not JSON</html>";
const std::string boom = "upstream exploded";
}  // namespace provider

// The failure (or success) the mock acts out, named in the request: "zk.<kind>." anywhere in
// its target or body.
std::string scripted_kind(const Recorded& r) {
  for (const std::string* s : {&r.target, &r.body}) {
    auto at = s->find("zk.");
    if (at == std::string::npos) continue;
    auto end = s->find('.', at + 3);
    if (end != std::string::npos) return s->substr(at + 3, end - at - 3);
  }
  return "ok";
}

// The request id that follows the "zk.kind." marker, or 0.
std::uint64_t marker_id(const Recorded& r) {
  for (const std::string* s : {&r.target, &r.body}) {
    auto at = s->find("zk.");
    if (at == std::string::npos) continue;
    auto dot = s->find('.', at + 3);
    if (dot == std::string::npos) continue;
    std::uint64_t id = 0;
    for (std::size_t i = dot + 1;
         i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i)
      id = id * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    return id;
  }
  return 0;
}

Answer scripted(const std::string& origin, const Recorded& r, const std::string& good,
                bool is_json) {
  std::string kind = scripted_kind(r);
  Answer ok = is_json ? Answer::json(200, good) : Answer::of(200, good);
  if (kind == "ok") return ok;
  if (kind == "slow") return ok.delayed(20ms);
  if (kind == "hang") return ok.delayed(300ms);
  if (kind == "jitter") return ok.delayed(std::chrono::milliseconds(marker_id(r) % 51));
  if (kind == "slowbody") return ok.trickled(std::max<std::size_t>(1, good.size() / 16), 20ms);
  if (kind == "trickle") return ok.trickled(16, 1ms);
  if (kind == "cuthead") return ok.cut_before_head();
  if (kind == "cutbody") return ok.cut_mid_body();
  if (kind == "nonjson") return Answer::of(200, provider::not_json);
  if (kind == "e500") return Answer::of(500, provider::boom);
  if (kind == "loop") return Answer::redirect(302, origin + r.path() + "?zk.loop.");
  return Answer::of(400, "unknown script " + kind);
}

void script_mock(MockProvider& mock) {
  const std::string origin = mock.origin();
  auto on = [&](const std::string& path, std::function<std::string(const Recorded&)> good,
                bool is_json) {
    mock.on(path, [origin, good, is_json](const Recorded& r) {
      return scripted(origin, r, good(r), is_json);
    });
  };
  auto fixed = [](const std::string& s) { return [s](const Recorded&) { return s; }; };
  on("/exa/search", fixed(provider::exa_search), true);
  on("/exa/contents", fixed(provider::exa_contents), true);
  on(
      "/serpapi/search",
      [](const Recorded& r) {
        if (r.target.find("engine=google_images") != std::string::npos)
          return provider::serpapi_images;
        if (r.target.find("engine=google_news") != std::string::npos) return provider::serpapi_news;
        return provider::serpapi_web;
      },
      true);
  on("/serper/search", fixed(provider::serper_web), true);
  on("/serper/images", fixed(provider::serper_images), true);
  on("/serper/news", fixed(provider::serper_news), true);
  on("/scraperapi/", fixed(provider::page), false);
  on("/scrapfly/scrape", fixed(provider::scrapfly_page), true);
}

// The reference description documents, fetched once from each instance at start.
struct References {
  std::string openrpc[2][SvcCount];
  std::string discover_tail[2][SvcCount];  // rpc.discover's answer after `{"id":0`
};

struct Plan {
  std::vector<Target> targets;
  std::vector<unsigned> cumulative;
  unsigned total = 0;
  void seal() {
    total = 0;
    cumulative.clear();
    for (auto& t : targets) {
      t.seal();
      cumulative.push_back(total += t.weight);
    }
  }
  const Target& pick(std::uint64_t r) const {
    unsigned x = static_cast<unsigned>(r % total);
    std::size_t i = 0;
    while (cumulative[i] <= x) ++i;
    return targets[i];
  }
};

Expect exact(std::string body, std::string_view ct = json_ct, unsigned status = 200) {
  Expect e;
  e.status = status;
  e.content_type = std::string(ct);
  e.body = std::move(body);
  return e;
}

// The description routes, refusals and JSON-RPC framing every service shares.
void add_common(Target& t, const References& refs, const std::string& svc_name) {
  const int inst = t.instance, svc = t.svc;
  const std::string name = "zelk_broker_" + svc_name;
  const std::string health = R"({"service":")" + name + R"(","status":"ok","version":"0.1.0"})";
  const std::string discovery = R"({"description":")" + descr[svc].manifest + R"(","name":")" +
                                name + R"(","protocol":"openrpc","title":")" + descr[svc].title +
                                R"(","version":"0.1.0"})";
  auto get = [](std::string_view method, std::string_view path) {
    std::string r(method);
    r.append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return [r](std::uint64_t) { return r; };
  };
  t.cases.push_back({"health", 20, false, Special::None, get("GET", "/health"),
                     [health](std::uint64_t) { return exact(health); }});
  t.cases.push_back({"head health", 2, true, Special::None, get("HEAD", "/health"),
                     [health](std::uint64_t) { return exact(health); }});
  t.cases.push_back({"zelkservice.json", 10, false, Special::None,
                     get("GET", "/.well-known/zelkservice.json"),
                     [discovery](std::uint64_t) { return exact(discovery); }});
  t.cases.push_back({"openrpc.json", 4, false, Special::None, get("GET", "/openrpc.json"),
                     [&refs, inst, svc](std::uint64_t) { return exact(refs.openrpc[inst][svc]); }});
  t.cases.push_back({"rpc.discover", 4, false, Special::None,
                     [](std::uint64_t id) { return rpc_http(call(id, "rpc.discover", "")); },
                     [&refs, inst, svc](std::uint64_t id) {
                       return exact("{\"id\":" + std::to_string(id) +
                                    refs.discover_tail[inst][svc]);
                     }});
  t.cases.push_back({"404 path", 4, false, Special::None, get("GET", "/nowhere?x=1"),
                     [](std::uint64_t) { return exact("", "", 404); }});
  t.cases.push_back(
      {"405 GET /rpc", 3, false, Special::None, get("GET", "/rpc"), [](std::uint64_t) {
         Expect e = exact("", "", 405);
         e.allow = "POST";
         return e;
       }});
  t.cases.push_back(
      {"405 DELETE /health", 2, false, Special::None, get("DELETE", "/health"), [](std::uint64_t) {
         Expect e = exact("", "", 405);
         e.allow = "GET,HEAD";
         return e;
       }});
  t.cases.push_back(
      {"400 bad JSON", 4, false, Special::None,
       [](std::uint64_t id) { return rpc_http(id % 2 ? "{" : "x"); },
       [](std::uint64_t id) {
         return exact(id % 2 ? "Failed to parse the request body as JSON: EOF while parsing an "
                               "object at line 1 column 1"
                             : "Failed to parse the request body as JSON: expected value at line "
                               "1 column 1",
                      text_ct, 400);
       }});
  t.cases.push_back(
      {"422 wrong shape", 4, false, Special::None,
       [](std::uint64_t id) { return rpc_http(id % 2 ? "{}" : "{\"method\":5}"); },
       [](std::uint64_t id) {
         return exact(id % 2 ? "Failed to deserialize the JSON body into the target type: "
                               "missing field `method` at line 1 column 2"
                             : "Failed to deserialize the JSON body into the target type: "
                               "method: invalid type: integer `5`, expected a string at line 1 "
                               "column 11",
                      text_ct, 422);
       }});
  t.cases.push_back({"415 content type", 4, false, Special::None,
                     [](std::uint64_t id) {
                       return rpc_http(call(id, "ping.ping", ""), id % 2 ? "text/plain" : "");
                     },
                     [](std::uint64_t) {
                       return exact("Expected request with `Content-Type: application/json`",
                                    text_ct, 415);
                     }});
  // Declared beyond what the server drains: refused, then closed without reading a byte.
  t.cases.push_back({"413 oversized (declared)", 1, false, Special::None,
                     [](std::uint64_t) {
                       return std::string(
                           "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/json\r\nContent-Length: 8000000\r\n\r\n{\"jsonrpc\"");
                     },
                     [](std::uint64_t) {
                       Expect e = exact("Failed to buffer the request body: length limit exceeded",
                                        text_ct, 413);
                       e.closes = true;
                       return e;
                     }});
  t.cases.push_back({"400 garbage request line", 1, false, Special::None,
                     [](std::uint64_t) { return std::string("BLAH\x01 / HTTP/1.1\r\n\r\n"); },
                     [](std::uint64_t) {
                       Expect e = exact("", "", 400);
                       e.closes = true;
                       return e;
                     }});
  t.cases.push_back(
      {"unknown method", 3, false, Special::None,
       [svc_name](std::uint64_t id) { return rpc_http(call(id, svc_name + ".nope", "{}")); },
       [svc_name](std::uint64_t id) {
         return exact(err_body(id, -32601, "Method not found: " + svc_name + ".nope"));
       }});
  t.cases.push_back({"half request",
                     1,
                     false,
                     Special::HalfRequest,
                     [](std::uint64_t) {
                       return std::string(
                           "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":\"2.");
                     },
                     {}});
}

// A broker method and its parameters, and how the request names the mock's script.
struct BrokerCall {
  std::string method;
  std::function<std::string(const std::string& marker)> params;
  std::string ok_result;
  std::string path;  // the provider path after the origin prefix, for error texts
};

struct BrokerErrors {
  std::string cutbody;  // message for a body cut mid-way
  std::string e500;
  std::optional<std::string> nonjson;  // nullopt: a non-JSON page is a success
};

void add_broker(Target& t, const std::vector<BrokerCall>& calls, const BrokerErrors& errs,
                const std::string& origin) {
  for (const BrokerCall& c : calls) {
    auto req = [c](const std::string& marker) {
      return [c, marker](std::uint64_t id) {
        return rpc_http(call(id, c.method, c.params(marker + std::to_string(id))));
      };
    };
    auto ok = [c](std::uint64_t id) { return exact(ok_body(id, c.ok_result)); };
    auto fail = [](std::string message) {
      return [message](std::uint64_t id) { return exact(err_body(id, -32603, message)); };
    };
    const std::string url = origin + c.path;
    t.cases.push_back({c.method + " ok", 40, false, Special::None, req("zk.ok."), ok});
    t.cases.push_back({c.method + " slow", 4, false, Special::None, req("zk.slow."), ok});
    t.cases.push_back({c.method + " trickled", 3, false, Special::None, req("zk.trickle."), ok});
    t.cases.push_back({c.method + " random delay", 6, false, Special::None, req("zk.jitter."), ok});
    t.cases.push_back({c.method + " cut before head", 3, false, Special::None, req("zk.cuthead."),
                       fail("Request failed: error sending request for url (" + url + ")")});
    t.cases.push_back(
        {c.method + " cut body", 3, false, Special::None, req("zk.cutbody."), fail(errs.cutbody)});
    if (errs.nonjson) {
      t.cases.push_back({c.method + " non-JSON", 3, false, Special::None, req("zk.nonjson."),
                         fail(*errs.nonjson)});
    } else {
      std::string page = R"({"content":")" + provider::not_json + R"(","status_code":200})";
      t.cases.push_back({c.method + " non-JSON", 3, false, Special::None, req("zk.nonjson."),
                         [page](std::uint64_t id) { return exact(ok_body(id, page)); }});
    }
    t.cases.push_back(
        {c.method + " 500", 3, false, Special::None, req("zk.e500."), fail(errs.e500)});
    t.cases.push_back({c.method + " redirect loop", 2, false, Special::None, req("zk.loop."),
                       fail("Request failed: error following redirect for url (" + url + ")")});
    t.cases.push_back(
        {c.method + " client leaves", 1, false, Special::Hangup, req("zk.hang."), {}});
    t.cases.push_back(
        {c.method + " client leaves mid-body", 1, false, Special::Hangup, req("zk.slowbody."), {}});
  }
  // A missing required parameter is answered before any call.
  const BrokerCall& first = calls.front();
  std::string required = first.method == "exa.get_content" || first.method == "exa.search"
                             ? "query"
                             : (first.method.find("scrape") != std::string::npos ? "url" : "query");
  t.cases.push_back({first.method + " missing param", 3, false, Special::None,
                     [first](std::uint64_t id) { return rpc_http(call(id, first.method, "{}")); },
                     [required](std::uint64_t id) {
                       return exact(
                           err_body(id, -32602, "Missing required parameter: '" + required + "'"));
                     }});
}

std::vector<BrokerCall> exa_calls() {
  return {
      {"exa.search",
       [](const std::string& m) {
         return R"({"query":"unix domain sockets )" + m + R"(","num_results":1})";
       },
       provider::exa_search_result, "/search"},
      {"exa.get_content",
       [](const std::string& m) { return R"({"urls":["https://example.com/)" + m + R"("]})"; },
       provider::exa_contents_result, "/contents"},
  };
}

std::vector<BrokerCall> search_calls(const std::string& svc, bool serper) {
  auto q = [](const std::string& m) {
    return R"({"query":"sockets )" + m + R"(","num_results":1})";
  };
  return {
      {svc + ".search", q, provider::web_result, "/search"},
      {svc + ".search_images", q, provider::images_result, serper ? "/images" : "/search"},
      {svc + ".search_news", q,
       serper ? provider::serper_news_result : provider::serpapi_news_result,
       serper ? "/news" : "/search"},
  };
}

std::vector<BrokerCall> scrape_calls(const std::string& svc) {
  return {
      {svc + ".scrape",
       [](const std::string& m) {
         return R"({"url":"https://example.com/)" + m + R"(","country":"de"})";
       },
       provider::page_result, svc == "scraperapi" ? "/" : "/scrape"},
  };
}

const std::string decode_fail = "Failed to parse response: error decoding response body";

void add_ping(Target& t) {
  auto pong = [](std::optional<std::string> message) {
    return [message](std::uint64_t id) {
      Expect e;
      e.content_type = std::string(json_ct);
      std::string head = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{";
      if (message) head += "\"message\":" + json_str(*message + std::to_string(id)) + ",";
      head += "\"pong\":true,\"timestamp\":\"";
      e.shape = [head](std::string_view body) {
        if (body.substr(0, head.size()) != head) return false;
        body.remove_prefix(head.size());
        if (body.size() < 4 || body.substr(body.size() - 3) != "\"}}") return false;
        return is_timestamp(body.substr(0, body.size() - 3));
      };
      return e;
    };
  };
  t.cases.push_back(
      {"ping.ping message", 60, false, Special::None,
       [](std::uint64_t id) {
         return rpc_http(
             call(id, "ping.ping", R"({"message":"hello \"soak\" )" + std::to_string(id) + "\"}"));
       },
       pong("hello \"soak\" ")});
  t.cases.push_back({"ping.ping bare", 20, false, Special::None,
                     [](std::uint64_t id) { return rpc_http(call(id, "ping.ping", "")); },
                     pong(std::nullopt)});
  t.cases.push_back({"ping.ping chunked body", 3, false, Special::None,
                     [](std::uint64_t id) {
                       std::string body = call(id, "ping.ping", "");
                       std::string half = body.substr(0, body.size() / 2),
                                   rest = body.substr(body.size() / 2);
                       char a[16], b[16];
                       std::snprintf(a, sizeof a, "%zx\r\n", half.size());
                       std::snprintf(b, sizeof b, "%zx\r\n", rest.size());
                       return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(a) + half + "\r\n" + b + rest + "\r\n0\r\n\r\n";
                     },
                     pong(std::nullopt)});
  t.cases.push_back(
      {"ping.ping non-string message", 5, false, Special::None,
       [](std::uint64_t id) { return rpc_http(call(id, "ping.ping", R"({"message":5})")); },
       pong(std::nullopt)});
}

struct Origins {
  std::string https;  // the main mock
  std::string http;   // the plain-http mock
  std::string closed_https, closed_http;
};

Plan make_plan(const References& refs, const Origins& o) {
  Plan plan;
  auto target = [&](int inst, int svc, unsigned weight) -> Target& {
    plan.targets.push_back(Target{inst, svc, weight, {}, {}, 0});
    add_common(plan.targets.back(), refs, service_names[svc]);
    return plan.targets.back();
  };
  // Main instance.
  add_ping(target(0, Ping, 200));
  add_broker(target(0, Exa, 180), exa_calls(),
             {decode_fail, "API error: 500 Internal Server Error - " + provider::boom, decode_fail},
             o.https + "/exa");
  add_broker(target(0, Serpapi, 150), search_calls("serpapi", false),
             {decode_fail, "API error: 500 Internal Server Error", decode_fail},
             o.https + "/serpapi");
  add_broker(target(0, Serper, 150), search_calls("serper", true),
             {decode_fail, "API error: 500 Internal Server Error", decode_fail},
             o.https + "/serper");
  add_broker(
      target(0, Scraperapi, 100), scrape_calls("scraperapi"),
      {"Failed to read response: error decoding response body", "API error: 500", std::nullopt},
      o.https + "/scraperapi");
  add_broker(target(0, Scrapfly, 100), scrape_calls("scrapfly"),
             {decode_fail, "API error: 500 - " + provider::boom, decode_fail},
             o.https + "/scrapfly");

  // Fault instance: every broker call ends one way, whatever the request names.
  auto fault = [&](int svc, unsigned weight, const BrokerCall& c,
                   std::function<Expect(std::uint64_t)> expect, const std::string& name) {
    Target& t = target(1, svc, weight);
    t.cases.push_back({c.method + " " + name, 200, false, Special::None,
                       [c](std::uint64_t id) {
                         return rpc_http(
                             call(id, c.method, c.params("zk.ok." + std::to_string(id))));
                       },
                       std::move(expect)});
  };
  auto fail = [](std::string message) {
    return [message](std::uint64_t id) { return exact(err_body(id, -32603, message)); };
  };
  fault(Exa, 30, exa_calls()[0],
        fail("Request failed: error sending request for url (" + o.https + "/exa/search)"),
        "untrusted certificate");
  fault(Serpapi, 10, search_calls("serpapi", false)[0],
        fail("SERPAPI_API_KEYS environment variable not set"), "missing key");
  fault(Serper, 30, search_calls("serper", true)[1],
        fail("Request failed: error sending request for url (" + o.closed_https + "/images)"),
        "refused (https)");
  fault(
      Scraperapi, 15, scrape_calls("scraperapi")[0],
      [](std::uint64_t id) { return exact(ok_body(id, provider::page_result)); }, "plain http");
  fault(Scrapfly, 15, scrape_calls("scrapfly")[0],
        fail("Request failed: error sending request for url (" + o.closed_http + "/scrape)"),
        "refused (http)");
  plan.seal();
  return plan;
}

// ---- the load -----------------------------------------------------------------------------

struct Response {
  unsigned status = 0;
  std::string content_type, allow, body;
  bool has_content_type = false, has_allow = false, keep_alive = true;
};

struct Failure {
  std::string case_name, request, detail;
};

struct Run {
  Run(const Options& o, const Plan& p, Instance* i) : opt(o), plan(p), instances(i) {}
  const Options& opt;
  const Plan& plan;
  Instance* instances;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::uint64_t wrong = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t hangups = 0, half_requests = 0, reconnects = 0;
  std::map<std::string, std::uint64_t> per_case, wrong_per_case;
  std::vector<Failure> failures;         // the first few, in full
  std::vector<std::uint64_t> timed_out;  // ids of requests that got no answer in time
  Clock::time_point deadline;
  std::chrono::milliseconds request_timeout{15000};
  std::function<void(std::uint64_t)> on_done;  // called with the running count
  bool stopped_early = false;
};

awaitable<bool> connect_to(unix_stream::socket& sock, const std::string& path) {
  boost::system::error_code ec;
  co_await sock.async_connect(unix_stream::endpoint(path), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<std::optional<Response>> roundtrip(unix_stream::socket& sock, beast::flat_buffer& buf,
                                             const std::string& bytes, bool head) {
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (head) parser.skip(true);
  co_await bhttp::async_read(sock, buf, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  Response r;
  auto& m = parser.get();
  r.status = m.result_int();
  if (auto it = m.find(bhttp::field::content_type); it != m.end()) {
    r.has_content_type = true;
    r.content_type = std::string(it->value());
  }
  if (auto it = m.find(bhttp::field::allow); it != m.end()) {
    r.has_allow = true;
    r.allow = std::string(it->value());
  }
  r.keep_alive = m.keep_alive();
  r.body = std::move(m.body());
  co_return r;
}

template <class Op>
auto with_timeout(Op op, std::chrono::milliseconds limit)
    -> awaitable<std::optional<typename decltype(op)::value_type>> {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

std::string printable(std::string_view s, std::size_t limit = 400) {
  std::string out;
  for (char c : s.substr(0, limit)) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      out += b;
    } else
      out += c;
  }
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::optional<std::string> check(const Expect& e, const Response& r, bool head) {
  std::string why;
  if (r.status != e.status) why += "status " + std::to_string(r.status) + "; ";
  if (e.content_type.empty() ? r.has_content_type : r.content_type != e.content_type)
    why += "content-type '" + r.content_type + "'; ";
  if (e.allow.empty() ? r.has_allow : r.allow != e.allow) why += "allow '" + r.allow + "'; ";
  if (e.closes && r.keep_alive) why += "connection kept open; ";
  if (!e.closes && !r.keep_alive) why += "connection closed; ";
  if (head) {
    if (!r.body.empty()) why += "body on HEAD; ";
  } else if (e.shape ? !e.shape(r.body) : r.body != e.body) {
    why += "body differs (expected " + printable(e.shape ? "<shape>" : e.body) + "); ";
  }
  if (why.empty()) return std::nullopt;
  return why + "answer " + std::to_string(r.status) + " " + printable(r.body);
}

void note_wrong(Run& run, const Case& c, std::string request, std::string detail) {
  ++run.wrong;
  ++run.wrong_per_case[c.name];
  if (run.failures.size() < 25)
    run.failures.push_back({c.name, std::move(request), std::move(detail)});
}

// A client that sends `bytes` on a fresh connection and closes after `wait` without reading an
// answer. For a broker call whose provider answers in 300 ms (or streams its body for about as
// long), a wait drawn from 0-360 ms leaves before the provider is reached, while it is waited
// on, while the body streams, and just as the answer is written.
awaitable<void> walk_away(const std::string& path, std::string bytes,
                          std::chrono::milliseconds wait) {
  unix_stream::socket sock(co_await asio::this_coro::executor);
  if (!co_await connect_to(sock, path)) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  if (wait.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  sock.close(ec);
}

awaitable<void> client(Run& run, unsigned index) {
  auto ex = co_await asio::this_coro::executor;
  std::mt19937_64 rng(run.opt.seed * 1000003 + index);
  while (Clock::now() < run.deadline) {
    const Target& target = run.plan.pick(rng());
    const Instance& inst = run.instances[target.instance];
    const std::string path = inst.socket(target.svc);
    unix_stream::socket sock(ex);
    beast::flat_buffer buf;
    if (!co_await connect_to(sock, path)) {
      std::uint64_t n = run.next.fetch_add(1);
      if (n >= run.opt.requests) co_return;
      static const Case connect_case{"connect", 0, false, Special::None, {}, {}};
      note_wrong(run, connect_case, path, "connect failed");
      run.on_done(run.done.fetch_add(1) + 1);
      continue;
    }
    ++run.reconnects;
    // A keep-alive session of 1..64 requests to this service.
    unsigned session = 1 + static_cast<unsigned>(rng() % 64);
    bool open = true;
    for (unsigned k = 0; k < session && open; ++k) {
      std::uint64_t n = run.next.fetch_add(1);
      if (n >= run.opt.requests || Clock::now() >= run.deadline) {
        if (n >= run.opt.requests) co_return;
        run.stopped_early = true;
        co_return;
      }
      const std::uint64_t id = n + 1;
      const Case& c = target.pick(rng());
      ++run.per_case[c.name];
      std::string bytes = c.request(id);
      if (c.special == Special::HalfRequest) {
        ++run.half_requests;
        co_await walk_away(path, bytes, 0ms);
      } else if (c.special == Special::Hangup) {
        ++run.hangups;
        co_await walk_away(path, bytes, std::chrono::milliseconds(rng() % 361));
      } else {
        auto r = co_await with_timeout(roundtrip(sock, buf, bytes, c.head), run.request_timeout);
        if (!r) {
          ++run.timeouts;
          run.timed_out.push_back(id);
          note_wrong(run, c, printable(bytes), "no answer within the time limit");
          open = false;
        } else if (!*r) {
          note_wrong(run, c, printable(bytes), "connection failed or answer unreadable");
          open = false;
        } else {
          Expect e = c.expect(id);
          if (auto why = check(e, **r, c.head)) note_wrong(run, c, printable(bytes), *why);
          if (!(*r)->keep_alive) open = false;
        }
      }
      run.on_done(run.done.fetch_add(1) + 1);
    }
    boost::system::error_code ec;
    sock.close(ec);
  }
  run.stopped_early = true;
}

// One request outside the run, for the reference documents.
std::optional<Response> fetch(const std::string& path, const std::string& bytes) {
  asio::io_context io;
  std::optional<Response> out;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        unix_stream::socket sock(io);
        beast::flat_buffer buf;
        if (!co_await connect_to(sock, path)) co_return;
        auto r = co_await with_timeout(roundtrip(sock, buf, bytes, false), 60s);
        if (r && *r) out = std::move(**r);
      },
      asio::detached);
  io.run();
  return out;
}

// A loopback TCP port that refuses connections: bound, never listening.
struct ClosedPort {
  int fd = -1;
  unsigned port = 0;
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options opt = parse_options(argc, argv);
  const bool under_valgrind = !opt.valgrind_log.empty();

  // Room for our connections.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  char tmpl[] = "/tmp/zelk-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const std::string dir = tmpl;

  MockProvider mock(MockProvider::Mode::Https);
  MockProvider plain(MockProvider::Mode::Http);
  script_mock(mock);
  script_mock(plain);
  ClosedPort closed_a, closed_b;
  Origins origins{mock.origin(), plain.origin(),
                  "https://127.0.0.1:" + std::to_string(closed_a.port),
                  "http://127.0.0.1:" + std::to_string(closed_b.port)};

  Instance inst[2];
  inst[0] = {"main", dir + "/main", -1};
  inst[1] = {"fault", dir + "/fault", -1};
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : dir;
  auto base_env = [&](const Instance& i) {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "NO_COLOR=1",
                                    "ZELK_SOCKET_DIR=" + i.socket_dir};
  };
  std::vector<std::string> main_env = base_env(inst[0]);
  for (std::string v : {"EXA", "SERPAPI", "SERPER", "SCRAPERAPI", "SCRAPFLY"}) {
    std::string lower;
    for (char c : v) lower.push_back(static_cast<char>(std::tolower(c)));
    main_env.push_back(v + "_API_KEYS=soak-key-" + lower);
    main_env.push_back(v + "_API_URL=" + origins.https + "/" + lower);
  }
  main_env.push_back("ZELK_EXTRA_CA_CERTS=" + zelk::test::test_pki().ca_file);
  // The fault instance trusts only the built-in roots, so the mock's certificate is untrusted.
  std::vector<std::string> fault_env = base_env(inst[1]);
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
  if (under_valgrind) {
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
  const auto t_start = Clock::now();
  inst[0].pid = spawn(main_argv, main_env, dir + "/main.log");
  inst[1].pid = spawn({opt.server}, fault_env, dir + "/fault.log");
  auto cleanup = [&](int code) {
    for (auto& i : inst) stop(i, under_valgrind ? 120s : 10s);
    if (!opt.keep_dir && code == 0)
      std::filesystem::remove_all(dir);
    else
      std::printf("soak: logs and sockets kept in %s\n", dir.c_str());
    return code;
  };
  for (auto& i : inst) {
    if (!wait_ready(i, under_valgrind ? 300s : 60s)) {
      std::fprintf(stderr, "soak: the %s instance did not come up (see %s/%s.log)\n",
                   i.label.c_str(), dir.c_str(), i.label.c_str());
      return cleanup(2);
    }
  }
  std::printf("soak: servers up in %.1f s (main pid %d, fault pid %d); mocks at %s and %s\n",
              std::chrono::duration<double>(Clock::now() - t_start).count(), inst[0].pid,
              inst[1].pid, origins.https.c_str(), origins.http.c_str());

  // The description documents as first served; every later answer must match them.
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
        return cleanup(1);
      }
      if (!disc || disc->status != 200 || disc->body.rfind(head0, 0) != 0 ||
          disc->body.find(title) == std::string::npos ||
          disc->body.find("\"openrpc\":\"1.2.6\"") == std::string::npos) {
        std::fprintf(stderr, "soak: unexpected rpc.discover from %s %s: %s\n",
                     inst[i].label.c_str(), service_names[s],
                     disc ? printable(disc->body, 200).c_str() : "(none)");
        return cleanup(1);
      }
      refs.openrpc[i][s] = doc->body;
      refs.discover_tail[i][s] = disc->body.substr(std::string("{\"id\":0").size());
    }
  }
  Plan plan = make_plan(refs, origins);

  // Baselines once the instances are idle.
  std::this_thread::sleep_for(under_valgrind ? 2s : 500ms);
  ProcSample base[2] = {sample(inst[0].pid, true), sample(inst[1].pid, true)};
  std::printf(
      "soak: main baseline: VmRSS %ld kB, %ld threads, %ld fds (unix %ld, tcp %ld, other %ld)\n",
      base[0].rss_kb, base[0].threads, base[0].fds, base[0].fd_unix, base[0].fd_tcp,
      base[0].fd_other);
  std::fflush(stdout);

  Run run{opt, plan, inst};
  if (under_valgrind) run.request_timeout = 120s;
  run.deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(opt.max_seconds * 1000));
  // RSS marks, taken by the client loop's thread as the count passes them. A single reading
  // swings with what happens to be in flight (bodies up to 2 MiB on 128 connections), so growth
  // is judged on the mean of the readings over the tenth of the run after the mark against the
  // mean over the last tenth; the single readings are reported beside them.
  long rss_mark_kb = -1, rss_last_kb = -1;
  const std::uint64_t rss_every = std::max<std::uint64_t>(opt.requests / 200, 1);
  const std::uint64_t rss_window = std::max<std::uint64_t>(opt.requests / 10, 1);
  double mark_sum = 0, last_sum = 0;
  int mark_n = 0, last_n = 0;
  std::mutex peak_mutex;
  ProcSample peak[2];
  const std::uint64_t progress_every = std::max<std::uint64_t>(opt.requests / 20, 1);
  const auto t_load = Clock::now();
  run.on_done = [&](std::uint64_t count) {
    if (count == opt.rss_mark) rss_mark_kb = sample(inst[0].pid, false).rss_kb;
    if (count == opt.requests) rss_last_kb = sample(inst[0].pid, false).rss_kb;
    if (count % rss_every == 0 && count >= opt.rss_mark) {
      auto kb = static_cast<double>(sample(inst[0].pid, false).rss_kb);
      if (count < opt.rss_mark + rss_window) mark_sum += kb, ++mark_n;
      if (count + rss_window > opt.requests) last_sum += kb, ++last_n;
    }
    if (count % progress_every == 0) {
      ProcSample s = sample(inst[0].pid, false);
      std::printf("soak: %10" PRIu64 " answers, %6.1f s, %" PRIu64
                  " wrong; main VmRSS %ld kB, %ld threads, %ld fds\n",
                  count, std::chrono::duration<double>(Clock::now() - t_load).count(), run.wrong,
                  s.rss_kb, s.threads, s.fds);
      std::fflush(stdout);
    }
  };
  // Peaks, sampled beside the load.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      for (int i = 0; i < 2; ++i) {
        ProcSample s = sample(inst[i].pid, false);
        std::lock_guard lock(peak_mutex);
        peak[i].rss_kb = std::max(peak[i].rss_kb, s.rss_kb);
        peak[i].threads = std::max(peak[i].threads, s.threads);
        peak[i].fds = std::max(peak[i].fds, s.fds);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  {
    asio::io_context io(1);
    for (unsigned c = 0; c < opt.connections; ++c)
      asio::co_spawn(io, client(run, c), asio::detached);
    io.run();
  }
  const double load_seconds = std::chrono::duration<double>(Clock::now() - t_load).count();
  sampling = false;
  sampler.join();
  const std::uint64_t answered = run.done.load();
  if (rss_last_kb < 0) rss_last_kb = sample(inst[0].pid, false).rss_kb;

  // Settle: the clients are gone; threads and non-TCP descriptors come back to the baseline.
  ProcSample after[2];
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
  const std::size_t abandoned = mock.abandoned();
  // What the mock saw of the slow calls clients walked away from, and of unanswered requests.
  std::size_t hang_seen = 0;
  std::vector<std::string> timeout_notes;
  {
    std::vector<Recorded> seen = mock.requests();
    for (const Recorded& r : seen) {
      if (r.target.find("zk.hang.") != std::string::npos ||
          r.body.find("zk.hang.") != std::string::npos)
        ++hang_seen;
    }
    for (std::uint64_t id : run.timed_out) {
      std::string note = "request id " + std::to_string(id) + ": ";
      std::string found;
      for (const Recorded& r : seen) {
        for (const std::string* text : {&r.target, &r.body}) {
          for (auto at = text->find(std::to_string(id)); at != std::string::npos;
               at = text->find(std::to_string(id), at + 1)) {
            std::size_t end = at + std::to_string(id).size();
            bool whole =
                (at == 0 || !std::isdigit(static_cast<unsigned char>((*text)[at - 1]))) &&
                (end >= text->size() || !std::isdigit(static_cast<unsigned char>((*text)[end])));
            if (whole && text->rfind("zk.", at) != std::string::npos && found.empty())
              found = "the mock received " + r.method + " " +
                      zelk::https::url_without_query(r.target) + " on its TLS connection " +
                      std::to_string(r.connection);
          }
        }
      }
      timeout_notes.push_back(note + (found.empty() ? "the mock never received it" : found));
    }
  }

  // ---- the summary ----
  std::vector<std::string> problems;
  if (answered != opt.requests)
    problems.push_back("only " + std::to_string(answered) + " of " + std::to_string(opt.requests) +
                       " requests were made within --max-seconds");
  if (run.wrong) problems.push_back(std::to_string(run.wrong) + " wrong answers");
  double growth = 0;
  const bool rss_checked =
      !under_valgrind && opt.requests > opt.rss_mark && rss_mark_kb > 0 && mark_n > 0 && last_n > 0;
  if (rss_checked) {
    growth = 100.0 * (last_sum / last_n - mark_sum / mark_n) / (mark_sum / mark_n);
    if (growth >= rss_growth_limit)
      problems.push_back("VmRSS grew " + std::to_string(growth) + " % after the mark");
  }
  for (int i = 0; i < 2; ++i) {
    if (after[i].threads != base[i].threads)
      problems.push_back(inst[i].label + ": threads " + std::to_string(after[i].threads) +
                         " after the run, " + std::to_string(base[i].threads) + " before");
    if (after[i].fd_unix != base[i].fd_unix || after[i].fd_other != base[i].fd_other)
      problems.push_back(
          inst[i].label + ": unix/other descriptors " + std::to_string(after[i].fd_unix) + "/" +
          std::to_string(after[i].fd_other) + " after the run, " + std::to_string(base[i].fd_unix) +
          "/" + std::to_string(base[i].fd_other) + " before");
    // Idle provider connections are kept for reuse; at most one per concurrent call.
    if (after[i].fd_tcp > static_cast<long>(opt.connections) + base[i].fd_tcp)
      problems.push_back(inst[i].label + ": " + std::to_string(after[i].fd_tcp) +
                         " TCP descriptors after the run (more than the client connections)");
  }
  if (const std::size_t left = mock.answering())
    problems.push_back("the mock still answers " + std::to_string(left) +
                       " requests: a provider transfer was not given up");
  if (run.hangups > 100 && abandoned == 0)
    problems.push_back("no slow provider answer was abandoned although clients walked away");
  for (int i = 0; i < 2; ++i) {
    int status;
    if (::waitpid(inst[i].pid, &status, WNOHANG) == inst[i].pid) {
      problems.push_back(inst[i].label + " instance died during the run (" +
                         (WIFSIGNALED(status)
                              ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status))) +
                         ")");
      inst[i].pid = -1;
    }
  }

  std::printf("\n== soak summary (%s) ==\n", now_utc().c_str());
  std::printf("requests            %" PRIu64 " of %" PRIu64 " over %u connections, seed %" PRIu64
              "%s\n",
              answered, opt.requests, opt.connections, opt.seed,
              under_valgrind ? " (main instance under valgrind)" : "");
  std::printf("wall time           %.1f s load (%.0f req/s), %.1f s in all\n", load_seconds,
              static_cast<double>(answered) / load_seconds,
              std::chrono::duration<double>(Clock::now() - t_start).count());
  std::printf("wrong answers       %" PRIu64 " (%" PRIu64 " timeouts)\n", run.wrong, run.timeouts);
  std::printf("client walk-aways   %" PRIu64 " mid-request, %" PRIu64
              " after a slow broker call (mock saw %zu abandoned answers)\n",
              run.half_requests, run.hangups, abandoned);
  std::printf("slow calls left     the mock received %zu of them\n", hang_seen);
  for (const auto& n : timeout_notes) std::printf("unanswered          %s\n", n.c_str());
  std::printf("connections opened  %" PRIu64 "\n", run.reconnects);
  std::printf("mock provider       %zu requests over %zu TLS connections\n", mock.requests().size(),
              mock.connections());
  if (rss_checked)
    std::printf("main VmRSS          mean %.0f kB over answers %" PRIu64 "-%" PRIu64
                ", %.0f kB over the last %" PRIu64
                ": %+.2f %%, limit %.0f %% (single readings %ld kB at "
                "answer %" PRIu64 ", %ld kB at the last)\n",
                mark_sum / mark_n, opt.rss_mark, opt.rss_mark + rss_window, last_sum / last_n,
                rss_window, growth, rss_growth_limit, rss_mark_kb, opt.rss_mark, rss_last_kb);
  else
    std::printf("main VmRSS          %ld kB at the last answer (growth not checked)\n",
                rss_last_kb);
  for (int i = 0; i < 2; ++i) {
    std::printf(
        "%-6s  before       VmRSS %ld kB, threads %ld, fds %ld (unix %ld, tcp %ld, other %ld)\n",
        inst[i].label.c_str(), base[i].rss_kb, base[i].threads, base[i].fds, base[i].fd_unix,
        base[i].fd_tcp, base[i].fd_other);
    std::printf("        peak         VmRSS %ld kB, threads %ld, fds %ld\n", peak[i].rss_kb,
                peak[i].threads, peak[i].fds);
    std::printf(
        "        after        VmRSS %ld kB, threads %ld, fds %ld (unix %ld, tcp %ld, other %ld, "
        "libcurl wake-up pairs %ld)\n",
        after[i].rss_kb, after[i].threads, after[i].fds, after[i].fd_unix, after[i].fd_tcp,
        after[i].fd_other, after[i].fd_pair);
  }
  std::printf("\nper case (requests, wrong):\n");
  for (const auto& [name, n] : run.per_case) {
    auto w = run.wrong_per_case.find(name);
    std::printf("  %-44s %9" PRIu64 " %6" PRIu64 "\n", name.c_str(), n,
                w == run.wrong_per_case.end() ? 0 : w->second);
  }
  if (!run.failures.empty()) {
    std::printf("\nfirst wrong answers:\n");
    for (const auto& f : run.failures) {
      std::printf("- %s\n  request: %s\n  %s\n", f.case_name.c_str(), f.request.c_str(),
                  f.detail.c_str());
    }
  }
  std::printf("\n%s\n", problems.empty() ? "RESULT: PASS" : "RESULT: FAIL");
  for (const auto& p : problems) std::printf("  - %s\n", p.c_str());
  std::fflush(stdout);
  int code = problems.empty() ? 0 : 1;
  // The main instance's exit status under valgrind is read by soak/run from the log.
  return cleanup(code);
}
