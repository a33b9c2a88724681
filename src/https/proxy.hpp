// Which proxy a call goes through: the proxy variables, read once when a client is built, by
// libcurl's own conventions. libcurl itself never reads the environment: every transfer is
// told its proxy, or that it has none.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelk::https {

struct Proxies {
  std::string https;     // for https URLs: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY
  std::string http;      // for http URLs: http_proxy (lower case only), all_proxy, ALL_PROXY
  std::string no_proxy;  // hosts that go straight: no_proxy, NO_PROXY
  bool operator==(const Proxies&) const = default;

  // Reads the variables through `get` (std::getenv in the client). The first variable of a list
  // that is set decides, even when empty (which means none). Upper-case HTTP_PROXY is never
  // honoured, as libcurl does not, since under CGI it can be set by whoever sends a request.
  static Proxies read(const std::function<const char*(const char*)>& get);

  // The proxy for a URL of `scheme` ("https" or "http"); empty when none.
  const std::string& for_scheme(std::string_view scheme) const {
    return scheme == "https" ? https : http;
  }
};

// The proxy as a log line names it: scheme, host and port, without user name or password.
std::string proxy_name(const std::string& proxy);

}  // namespace zelk::https
