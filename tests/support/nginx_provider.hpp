// nginx as a provider stand-in over TLS (the test PKI's server certificate), from a scratch
// directory of its own, in the foreground, stopped when it goes. It answers /search with
// {"results":[]} and whatever the caller adds to its server block; its access log holds
// "$connection $server_protocol $request_uri" for each request.
//
//   NginxProvider h2;
//   if (!h2.installed()) GTEST_SKIP() << h2.missing();
//   ASSERT_TRUE(h2.start("ssl http2", "location = /reset { return 444; }")) << h2.log();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/daemon.hpp"

namespace zelk::test {

class NginxProvider {
 public:
  NginxProvider() : nginx_("nginx") {}
  bool installed() const { return nginx_.installed(); }
  std::string missing() const { return nginx_.missing(); }
  // `listen` follows the address on the listen line ("ssl", "ssl http2"); `server_extra` goes
  // into the server block (protocols, ciphers, more locations).
  bool start(std::string_view listen, std::string_view server_extra = {});
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return nginx_.log() + nginx_.read("error.log"); }
  std::string access_log() const { return nginx_.read("access.log"); }

 private:
  Daemon nginx_;
  std::uint16_t port_ = 0;
};

}  // namespace zelk::test
