/*
 * Turns the argument list into checked run settings, then derives from them the address to connect
 * to and the request bytes to repeat. parse_options has to run first, because parse_target relies
 * on its check that exactly one of the socket path and the URL is set. build_request takes host
 * and port from the resulting Target but the path from the options. Rejected input ends the
 * process through die, so callers have no error value to test.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk::loadgen {

namespace {

void usage() {
  std::fputs(
      "usage: zelk-loadgen (--unix PATH | --url http[s]://127.0.0.1:PORT [--cafile PEM])\n"
      "         [--method M] [--target T] [--body B] [--content-type CT] [--header 'N: V']...\n"
      "         [--connections N] [--threads T] [--pipeline D] [--duration S] [--warmup S]\n"
      "         [--per-conn K --timeout S] [--expect-status 200] [--expect-body SUBSTR]\n"
      "         [--watch-pid PID] [--cpu-pid PID]... [--label L] [--json]\n"
      "       zelk-loadgen --startup BINARY [--settle S] [--json]\n",
      stderr);
}

}  // namespace

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "zelk-loadgen: %s\n", message.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  // Takes the index by reference and moves it onto the value, so the main loop does not read that
  // value as an option. The value may itself begin with dashes.
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  // The whole text must be a number, so "5s" is refused, while "1e3" gives 1000. Callers that need
  // an integer cut off the fraction: "2.7" threads become 2, and "0.5" becomes 0, which the count
  // check below rejects.
  auto number = [&](int& i) -> double {
    std::string v = need(i);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || d < 0) die("not a number: " + v);
    return d;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--unix")
      o.unix_path = need(i);
    else if (a == "--url")
      o.url = need(i);
    else if (a == "--cafile")
      o.cafile = need(i);
    else if (a == "--method")
      o.method = need(i);
    else if (a == "--target")
      o.target = need(i);
    else if (a == "--body")
      o.body = need(i);
    else if (a == "--content-type")
      o.content_type = need(i);
    else if (a == "--header")
      o.headers.push_back(need(i));
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(number(i));
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(number(i));
    else if (a == "--pipeline")
      o.pipeline = static_cast<unsigned>(number(i));
    else if (a == "--duration")
      o.duration = number(i);
    else if (a == "--warmup")
      o.warmup = number(i);
    else if (a == "--expect-status")
      o.expect_status = static_cast<unsigned>(number(i));
    else if (a == "--expect-body")
      o.expect_body = need(i);
    else if (a == "--per-conn")
      o.per_conn = static_cast<long>(number(i));
    else if (a == "--timeout")
      o.timeout = number(i);
    else if (a == "--json")
      o.json = true;
    else if (a == "--label")
      o.label = need(i);
    else if (a == "--watch-pid")
      o.watch_pid = static_cast<pid_t>(number(i));
    else if (a == "--cpu-pid")
      o.cpu_pids.push_back(static_cast<pid_t>(number(i)));
    else if (a == "--startup")
      o.startup = need(i);
    else if (a == "--settle")
      o.settle = number(i);
    else if (a == "--help" || a == "-h") {
      usage();
      // Requested help ends with status 0; an unknown option prints the same text but ends with 2
      // through die.
      std::exit(0);
    } else {
      usage();
      die("unknown option " + std::string(a));
    }
  }
  // The start-up probe reads only startup, settle and json, so the checks on targets and counts do
  // not apply to it.
  if (!o.startup.empty()) return o;
  if (o.unix_path.empty() == o.url.empty()) die("give exactly one of --unix and --url");
  if (o.connections == 0 || o.threads == 0 || o.pipeline == 0) die("counts must be positive");
  if (o.pipeline > 1024) die("--pipeline is at most 1024");
  // Connections are dealt to workers in turn, so with 3 connections and 8 threads, 5 workers would
  // have nothing to do; this leaves 3.
  if (o.threads > o.connections) o.threads = o.connections;
  if (o.duration <= 0 && o.per_conn == 0) die("--duration must be positive");
  if (o.duration > 3600 || o.warmup > 3600 || o.timeout > 3600) die("runs are at most an hour");
  if (o.per_conn > 1024) die("--per-conn is at most 1024");
  return o;
}

Target parse_target(const Options& o) {
  Target t;
  if (!o.unix_path.empty()) return t;
  std::string_view url = o.url;
  if (url.starts_with("http://")) {
    t.kind = Target::Kind::Tcp;
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.kind = Target::Kind::Tls;
    url.remove_prefix(8);
  } else {
    die("--url must start with http:// or https://");
  }
  // The path is cut off before the port is sought, so a colon in the path cannot be mistaken for
  // the port separator. The last colon is used because an IPv6 host has its own: "[::1]:8080/x"
  // gives host "[::1]" and port 8080.
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) die("--url needs an explicit port");
  t.host = std::string(url.substr(0, colon));
  t.port = static_cast<std::uint16_t>(std::atoi(std::string(url.substr(colon + 1)).c_str()));
  if (t.host != "127.0.0.1" && t.host != "localhost" && t.host != "::1" && t.host != "[::1]") {
    die("only loopback origins are allowed");
  }
  return t;
}

std::string build_request(const Options& o, const Target& t) {
  std::string r = o.method + " " + o.target + " HTTP/1.1\r\n";
  r += "host: " +
       (t.kind == Target::Kind::Unix ? std::string("localhost")
                                     : t.host + ":" + std::to_string(t.port)) +
       "\r\n";
  for (const auto& h : o.headers) r += h + "\r\n";
  if (!o.content_type.empty()) r += "content-type: " + o.content_type + "\r\n";
  // An empty POST or PUT still states content-length: 0, so the server knows that no body follows.
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
    r += "content-length: " + std::to_string(o.body.size()) + "\r\n";
  }
  // Nothing follows the body, because the next copy of the request starts right after it when
  // copies are joined for pipelining.
  r += "\r\n" + o.body;
  return r;
}

}  // namespace zelk::loadgen
