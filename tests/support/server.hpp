// Test support: the real server binary in a fresh socket directory, and a raw HTTP/1.1 client
// over Unix sockets.
//
//   ServerProcess server({{"EXA_API_KEYS", "k"}});       // waits until all six sockets answer
//   auto r = http_post(server.socket("exa"), "/rpc", R"({"method":"x"})");
//   EXPECT_EQ(r.status, 200);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/probes.hpp"

namespace zelk::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// A scratch directory with a short path, removed with its contents at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops a process (SIGSTOP) and waits until every one of its threads has stopped; SIGCONT
// lets it go on. Tests use it to have several things waiting for the server at once.
bool stop_process(pid_t pid);

class ServerProcess {
 public:
  // Starts the server with ZELK_SOCKET_DIR set to a fresh directory (unless `env` sets it),
  // PATH, and `env`; no API keys unless given. With `wait_ready`, returns once all six
  // sockets accept connections.
  // `launcher`, when given, is a command the server is started through (looked up in PATH),
  // e.g. {"prlimit", "--nofile=256:256", "--"}.
  explicit ServerProcess(Env env = {}, bool wait_ready = true, std::vector<std::string> args = {},
                         std::vector<std::string> launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The socket of "zelk_broker_<short_name>".
  std::string socket(std::string_view short_name) const;
  const std::string& socket_dir() const { return socket_dir_; }
  pid_t pid() const { return pid_; }

  // Waits for the process to end; nullopt if it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  TempDir scratch_;
  std::string socket_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// (connect_unix and connectable come with support/probes.hpp.)
bool send_all(int fd, std::string_view bytes);

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string head;  // the raw head, status line included
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Reads one response from fd (content-length framing; `no_body` for answers to HEAD).
std::optional<HttpResponse> read_response(int fd, std::string& buffer, bool no_body = false);

// One request on a fresh connection.
HttpResponse http_request(const std::string& socket, std::string_view method,
                          std::string_view target, std::string_view body = {},
                          std::optional<std::string_view> content_type = std::nullopt);
HttpResponse http_post(const std::string& socket, std::string_view target, std::string_view body,
                       std::string_view content_type = "application/json");
// POST /rpc with a JSON body; returns the body of the answer.
std::string rpc(const std::string& socket, std::string_view body);

// Reads until the peer closes or `timeout`; returns what arrived.
std::string read_until_close(int fd, std::chrono::milliseconds timeout);

}  // namespace zelk::test
