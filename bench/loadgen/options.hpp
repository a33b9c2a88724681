// zelk-loadgen's command line: the options of a run, its target, and the request it repeats.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::loadgen {

// The command line, with its defaults.
struct Options {
  std::string unix_path;
  std::string url;  // http://host:port or https://host:port
  std::string cafile;
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::string content_type;
  std::vector<std::string> headers;
  unsigned connections = 1;
  unsigned threads = 1;
  unsigned pipeline = 1;
  double duration = 5;
  double warmup = 1;
  unsigned expect_status = 200;
  std::string expect_body;  // substring every answer body must contain
  long per_conn = 0;        // > 0: burst mode
  double timeout = 60;      // burst mode bound
  bool json = false;
  std::string label;
  pid_t watch_pid = 0;
  std::vector<pid_t> cpu_pids;  // their CPU time is added to the watched process's
  std::string startup;          // binary to start and probe
  double settle = 1.0;
};

// Prints "zelk-loadgen: {message}" and ends the process with status 2.
[[noreturn]] void die(const std::string& message);

// The options as given; a bad or missing value ends the process (die).
Options parse_options(int argc, char** argv);

struct Target {
  enum class Kind { Unix, Tcp, Tls } kind = Kind::Unix;
  std::string host = "localhost";
  std::uint16_t port = 0;
};

// Where --unix or --url points; only loopback origins are accepted.
Target parse_target(const Options& o);

// The bytes of one request, as every connection sends it.
std::string build_request(const Options& o, const Target& t);

}  // namespace zelk::loadgen
