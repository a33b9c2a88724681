// Proxies a test starts on loopback, each a Daemon (daemon.hpp) with its own scratch directory,
// stopped when it goes: tinyproxy as a forward proxy, and socat as a TLS terminator in front of
// it, which makes an HTTPS proxy of the two.
//
//   Tinyproxy forward;
//   if (!forward.installed()) GTEST_SKIP() << forward.missing();
//   ASSERT_TRUE(forward.start({provider.port()})) << forward.log();
//   TlsTerminator https_proxy;
//   ASSERT_TRUE(https_proxy.start(cert_pem, key_pem, forward.port())) << https_proxy.log();
//   // https_proxy=https_proxy.url() ("https://127.0.0.1:PORT")
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.hpp"

namespace zelk::test {

// tinyproxy in the foreground with a configuration of its own, allowing CONNECT to `ports`
// only.
class Tinyproxy {
 public:
  Tinyproxy() : daemon_("tinyproxy") {}
  bool installed() const { return daemon_.installed(); }
  std::string missing() const { return daemon_.missing(); }
  bool start(const std::vector<std::uint16_t>& ports);
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  // The request lines it has logged, in order ("CONNECT 127.0.0.1:443 HTTP/1.1", ...).
  std::vector<std::string> requests() const;

 private:
  Daemon daemon_;
  std::uint16_t port_ = 0;
};

// socat accepting TLS on 127.0.0.1 with the certificate given (and asking for none), one
// process per connection, each relaying the plain bytes to 127.0.0.1:`to`.
class TlsTerminator {
 public:
  TlsTerminator() : daemon_("socat") {}
  bool installed() const { return daemon_.installed(); }
  std::string missing() const { return daemon_.missing(); }
  bool start(const std::string& cert_chain_pem, const std::string& key_pem, std::uint16_t to);
  std::uint16_t port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return daemon_.log(); }

 private:
  Daemon daemon_;
  std::uint16_t port_ = 0;
};

}  // namespace zelk::test
