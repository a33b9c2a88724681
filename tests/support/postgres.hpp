// A PostgreSQL server of the test's own, made from Debian's binaries (/usr/lib/postgresql/15/bin)
// in a scratch directory: initdb there, the server listening on a Unix socket in that directory
// only (no TCP), a role with a password (scram-sha-256) and one database. Run as root (as CI
// does), the server runs as `nobody`, since PostgreSQL refuses root. It is stopped, and the
// directory removed, when the object goes, even after a failed assertion.
//
//   Postgres pg;
//   if (!pg.installed()) GTEST_SKIP() << pg.missing();
//   ASSERT_TRUE(pg.start()) << pg.log();
//   ... connect to pg.uri() ...
//   pg.pause();   // every process of the server stopped (SIGSTOP): connections hang
//   pg.resume();
//   pg.stop();    // fast shutdown: connections are ended
//   ASSERT_TRUE(pg.start()) << pg.log();  // the same data again
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::test {

class Postgres {
 public:
  static constexpr const char* bin_dir = "/usr/lib/postgresql/15/bin";
  static constexpr const char* role = "zelk";
  static constexpr const char* database = "zelk_ledger";
  static constexpr int port = 5432;  // names the socket file only: the directory is private

  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  bool installed() const;
  // Why the test is skipped when the binaries are not installed.
  std::string missing() const;

  // Starts the server (making its data directory, role and database the first time) and waits
  // until it accepts connections, generously for a loaded machine: false when it failed (see
  // log()).
  bool start();
  // Fast shutdown: the server ends every connection and exits; waited for.
  void stop();
  // Stops (SIGSTOP) and continues (SIGCONT) the server and every process it started.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }

  // postgresql://zelk:<password>@/zelk_ledger?host=<dir>&port=5432
  std::string uri() const;
  const std::string& password() const { return password_; }
  // The directory of the data and the socket.
  const std::string& dir() const { return dir_; }
  // What initdb and the server wrote, and why a start failed.
  std::string log() const;

 private:
  bool initialise();
  bool create_database();
  // Runs `argv` as the server's user with its output appended to the log; waits when `wait`.
  pid_t spawn(const std::vector<std::string>& argv, bool wait, int* status);
  void note(const std::string& line) const;

  std::string dir_;
  std::string password_;
  bool initialised_ = false;
  bool created_ = false;
  pid_t pid_ = -1;
  std::vector<pid_t> paused_;
  uid_t uid_ = 0;  // the server's user and group: nobody when the test runs as root
  gid_t gid_ = 0;
  bool switch_user_ = false;
};

}  // namespace zelk::test
