#include "support/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelk::test {

bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 1000; ++i) {
    bool all_stopped = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto state = text.find(") ");
      if (state == std::string::npos || text[state + 2] != 'T') all_stopped = false;
    }
    if (all_stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/zk-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {
const char* const short_names[] = {"serpapi", "serper", "exa", "scraperapi", "scrapfly", "ping"};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ServerProcess::ServerProcess(Env env, bool wait_ready, std::vector<std::string> args,
                             std::vector<std::string> launcher) {
  socket_dir_ = scratch_.path() + "/s";
  bool has_dir = false;
  for (auto& [k, v] : env)
    if (k == "ZELK_SOCKET_DIR") {
      has_dir = true;
      socket_dir_ = v;
    }
  std::vector<std::string> vars;
  if (const char* p = std::getenv("PATH")) vars.push_back(std::string("PATH=") + p);
  if (!has_dir) vars.push_back("ZELK_SOCKET_DIR=" + socket_dir_);
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string binary = ZELK_SERVER_BINARY;
  std::vector<char*> argv;
  for (auto& a : launcher) argv.push_back(a.data());
  argv.push_back(binary.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = scratch_.path() + "/stdout", err = scratch_.path() + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The stop signals as a supervisor would send them, whatever the test runner was started
  // ignoring (a shell's background job ignores SIGINT, nohup SIGHUP).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  int rc = launcher.empty()
               ? posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data())
               : posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);

  if (!wait_ready) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const char* name : short_names) {
    for (;;) {
      if (connectable(socket(name))) break;
      if (!running() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("server did not come up: " + stderr_text());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ServerProcess::socket(std::string_view short_name) const {
  std::string dir = socket_dir_;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir + "zelk_broker_" + std::string(short_name) + "/rpc.sock";
}

bool ServerProcess::running() {
  if (exit_status_) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::string ServerProcess::stdout_text() const {
  return slurp(scratch_.path() + "/stdout");
}
std::string ServerProcess::stderr_text() const {
  return slurp(scratch_.path() + "/stderr");
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  return std::nullopt;
}

namespace {
bool fill(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}
}  // namespace

std::optional<HttpResponse> read_response(int fd, std::string& buffer, bool no_body) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, buffer)) return std::nullopt;
  HttpResponse r;
  r.head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  std::istringstream lines(r.head);
  std::string line;
  std::getline(lines, line);
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  if (auto cl = r.header("content-length"); cl && !no_body) length = std::stoul(*cl);
  while (buffer.size() < length)
    if (!fill(fd, buffer)) return std::nullopt;
  r.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return r;
}

HttpResponse http_request(const std::string& socket, std::string_view method,
                          std::string_view target, std::string_view body,
                          std::optional<std::string_view> content_type) {
  int fd = connect_unix(socket);
  if (fd < 0) throw std::runtime_error("cannot connect to " + socket);
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: localhost\r\n";
  if (content_type) req += "content-type: " + std::string(*content_type) + "\r\n";
  if (!body.empty() || method == "POST")
    req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  send_all(fd, req);
  std::string buffer;
  auto r = read_response(fd, buffer, method == "HEAD");
  ::close(fd);
  if (!r) throw std::runtime_error("no response from " + socket);
  return *r;
}

HttpResponse http_post(const std::string& socket, std::string_view target, std::string_view body,
                       std::string_view content_type) {
  return http_request(socket, "POST", target, body, content_type);
}

std::string rpc(const std::string& socket, std::string_view body) {
  return http_post(socket, "/rpc", body).body;
}

std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace zelk::test
