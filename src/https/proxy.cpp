// Which proxy a call goes through.
#include "https/proxy.hpp"

#include <curl/curl.h>

#include <initializer_list>

namespace zelk::https {

namespace {

std::string first_set(const std::function<const char*(const char*)>& get,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = get(name)) return value;
  }
  return {};
}

}  // namespace

Proxies Proxies::read(const std::function<const char*(const char*)>& get) {
  Proxies p;
  p.https = first_set(get, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  p.http = first_set(get, {"http_proxy", "all_proxy", "ALL_PROXY"});
  p.no_proxy = first_set(get, {"no_proxy", "NO_PROXY"});
  return p;
}

std::string proxy_name(const std::string& proxy) {
  CURLU* u = curl_url();
  if (!u) return "(unreadable)";
  std::string name = "(unreadable)";
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // A proxy without a scheme is an HTTP proxy to libcurl.
  if (curl_url_set(u, CURLUPART_URL, proxy.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (proxy.find("://") != std::string::npos &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      name = std::string(scheme) + "://" + host;
    } else {
      name = std::string("http://") + host;
    }
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) name += std::string(":") + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return name;
}

}  // namespace zelk::https
