#include "support/proxy_daemons.hpp"

#include <sstream>

namespace zelk::test {

bool Tinyproxy::start(const std::vector<std::uint16_t>& ports) {
  port_ = unused_port();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
                     "LogLevel Connect\nLogFile \"" +
                     daemon_.path("proxy.log") + "\"\n";
  for (auto p : ports) conf += "ConnectPort " + std::to_string(p) + "\n";
  daemon_.write("tinyproxy.conf", conf);
  return daemon_.start({"-d", "-c", daemon_.path("tinyproxy.conf")}, port_);
}

std::string Tinyproxy::log() const {
  return daemon_.read("proxy.log") + daemon_.log();
}

std::vector<std::string> Tinyproxy::requests() const {
  std::vector<std::string> out;
  std::istringstream in(daemon_.read("proxy.log"));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("Request (file descriptor");
    if (at == std::string::npos) continue;
    auto colon = line.find("): ", at);
    if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
  }
  return out;
}

bool TlsTerminator::start(const std::string& cert_chain_pem, const std::string& key_pem,
                          std::uint16_t to) {
  port_ = unused_port();
  daemon_.write("cert.pem", cert_chain_pem);
  daemon_.write("key.pem", key_pem);
  // fork: a connection of its own for each client (the readiness probe takes the first).
  return daemon_.start(
      {"-d",
       "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
           daemon_.path("cert.pem") + ",key=" + daemon_.path("key.pem"),
       "TCP:127.0.0.1:" + std::to_string(to)},
      port_);
}

}  // namespace zelk::test
