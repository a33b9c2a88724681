// A PostgreSQL server of the test's own, in a scratch directory.
#include "support/postgres.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zelk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Start-up on a loaded, shared machine (under sanitizers too) can take long; the limits only
// bound a server that never comes up.
constexpr auto start_limit = std::chrono::seconds(120);
constexpr auto stop_limit = std::chrono::seconds(60);

std::string random_password() {
  std::random_device device;
  std::ostringstream out;
  out << "pw-";
  for (int i = 0; i < 4; ++i) out << std::hex << device();
  return out.str();
}

// The processes whose parent is `parent` (the server's backends and helpers).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Waits for `pid` up to `limit`; true when it ended.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

Postgres::Postgres() : password_(random_password()) {
  // PostgreSQL refuses to run as root: then its files and processes belong to nobody.
  if (::geteuid() == 0) {
    if (const passwd* nobody = ::getpwnam("nobody")) {
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      switch_user_ = true;
    }
  }
  char dir[] = "/tmp/zelk-pg-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  if (switch_user_ && ::chown(dir, uid_, gid_) != 0) dir_.clear();
}

Postgres::~Postgres() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool Postgres::installed() const {
  return ::access((std::string(bin_dir) + "/postgres").c_str(), X_OK) == 0 &&
         ::access((std::string(bin_dir) + "/initdb").c_str(), X_OK) == 0;
}

std::string Postgres::missing() const {
  return std::string("PostgreSQL 15 is not installed in ") + bin_dir +
         " (scripts/install-deps --test installs postgresql-15)";
}

std::string Postgres::uri() const {
  return std::string("postgresql://") + role + ":" + password_ + "@/" + database + "?host=" + dir_ +
         "&port=" + std::to_string(port);
}

std::string Postgres::log() const {
  std::ifstream in(dir_ + "/log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Postgres::note(const std::string& line) const {
  std::ofstream(dir_ + "/log", std::ios::app) << "[test] " << line << "\n";
}

pid_t Postgres::spawn(const std::vector<std::string>& args, bool wait, int* status) {
  // Made before the fork: the child of a threaded process only calls what is safe there.
  const std::string binary = std::string(bin_dir) + "/" + args.front();
  const std::string log_file = dir_ + "/log";
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Its own process group: a signal meant for the test's group does not reach the server.
    ::setpgid(0, 0);
    if (switch_user_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
      ::_exit(125);
    // A test that dies (a crash, a time-out) takes its server along: immediate shutdown.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0 || !wait) return pid;
  ::waitpid(pid, status, 0);
  return pid;
}

bool Postgres::initialise() {
  const std::string pwfile = dir_ + "/pwfile";
  {
    std::ofstream(pwfile) << password_ << "\n";
    if (switch_user_ && ::chown(pwfile.c_str(), uid_, gid_) != 0) return false;
  }
  int status = -1;
  spawn({"initdb", "-D", dir_ + "/data", "-U", role, "--pwfile=" + pwfile, "--auth=scram-sha-256",
         "-E", "UTF8", "--locale=C", "-N"},
        true, &status);
  std::filesystem::remove(pwfile);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    note("initdb failed with status " + std::to_string(status));
    return false;
  }
  return true;
}

bool Postgres::create_database() {
  const std::string conninfo = std::string("host=") + dir_ + " port=" + std::to_string(port) +
                               " dbname=postgres user=" + role + " password=" + password_;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, (std::string("CREATE DATABASE ") + database).c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) note(std::string("CREATE DATABASE: ") + PQresultErrorMessage(r));
    PQclear(r);
  } else {
    note(std::string("connecting to create the database: ") + PQerrorMessage(conn));
  }
  PQfinish(conn);
  return ok;
}

bool Postgres::start() {
  if (dir_.empty() || !installed() || pid_ > 0) return false;
  if (!initialised_ && !(initialised_ = initialise())) return false;
  pid_ = spawn({"postgres", "-D", dir_ + "/data", "-k", dir_, "-p", std::to_string(port), "-c",
                "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=20", "-c",
                "shared_buffers=16MB", "-c", "huge_pages=off"},
               false, nullptr);
  if (pid_ < 0) return false;
  // Accepting connections: PQping needs no password and reports a server still starting up.
  const std::string ping = std::string("host=") + dir_ + " port=" + std::to_string(port) +
                           " dbname=postgres connect_timeout=10";
  const auto until = Clock::now() + start_limit;
  for (;;) {
    if (PQping(ping.c_str()) == PQPING_OK) break;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      note("the server ended during its start");
      return false;
    }
    if (Clock::now() > until) {
      note("the server did not accept connections in time");
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!created_ && !(created_ = create_database())) {
    stop();
    return false;
  }
  return true;
}

void Postgres::pause() {
  if (pid_ <= 0 || !paused_.empty()) return;
  // The server first, so that it starts no process while its children are being stopped.
  ::kill(pid_, SIGSTOP);
  paused_ = children_of(pid_);
  for (pid_t child : paused_) ::kill(child, SIGSTOP);
  paused_.push_back(pid_);
}

void Postgres::resume() {
  // Children first, the server last (it was stopped first).
  for (pid_t p : paused_) ::kill(p, SIGCONT);
  paused_.clear();
}

void Postgres::stop() {
  if (pid_ <= 0) return;
  resume();
  ::kill(pid_, SIGINT);  // fast shutdown
  if (!reap(pid_, stop_limit)) {
    ::kill(pid_, SIGQUIT);  // immediate shutdown
    if (!reap(pid_, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
}

}  // namespace zelk::test
