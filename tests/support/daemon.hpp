// A program the test starts itself (nginx, tinyproxy), in the foreground, listening on loopback,
// with its configuration and everything it writes in a scratch directory of its own. It is
// stopped, and the directory removed, when the Daemon goes, even after a failed assertion.
//
//   Daemon proxy("tinyproxy");
//   if (!proxy.installed()) GTEST_SKIP() << proxy.missing();
//   proxy.write("tinyproxy.conf", "Port " + std::to_string(port) + "\n...");
//   ASSERT_TRUE(proxy.start({"-d", "-c", proxy.path("tinyproxy.conf")}, port)) << proxy.log();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::test {

// A loopback TCP port nothing listened on a moment ago.
std::uint16_t unused_port();

class Daemon {
 public:
  explicit Daemon(std::string program);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool installed() const { return !binary_.empty(); }
  // Why the test is skipped when the program is not installed.
  std::string missing() const;
  // A file of the scratch directory.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;  // empty when absent
  // Starts the program with `args`, its output going to the file "output", and waits until it
  // accepts connections on 127.0.0.1:`port`: false when it ended first or not within 30 s.
  bool start(const std::vector<std::string>& args, std::uint16_t port);
  std::string log() const { return read("output"); }
  // Stops the program (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void stop();

 private:
  std::string program_;
  std::string binary_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zelk::test
