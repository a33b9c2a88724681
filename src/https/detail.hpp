// Small helpers the HTTPS client's files share: origins, trust, failure texts.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::https::detail {

inline constexpr std::string_view builder_error = "builder error";
inline constexpr std::string_view decode_error = "error decoding response body";
std::string sending_error(std::string_view url);
std::string redirect_error(std::string_view url);

std::string lower(std::string s);

// Scheme, host and port of an absolute URL, as libcurl's URL parser sees them.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};
// With `target`, also the request target: the path and the query, without the fragment.
std::optional<UrlOrigin> parse_origin(const std::string& url, std::string* target = nullptr);

// The client's configured origin, read by libcurl once, so that the URL of a call made of it and
// a plain path and query needs no URL parser: read gives the same origin and request target as
// parse_origin, and leaves every other URL to it.
class ConfiguredOrigin {
 public:
  explicit ConfiguredOrigin(const std::string& origin);
  // `url`'s origin and, with `target`, its request target, when `url` is the configured origin
  // followed by a path (and query) that libcurl takes byte for byte; nothing otherwise.
  std::optional<UrlOrigin> read(std::string_view url, std::string* target) const;

 private:
  std::string text_;         // the origin as configured; empty when no URL is read here
  std::size_t path_at_ = 0;  // where the path of a URL under it starts
  UrlOrigin origin_;
};

// `reference` (a Location value) resolved against `base`; empty when it does not resolve.
std::string resolve(const std::string& base, const std::string& reference);

// Certificates of a PEM text added to `store` (only counted when it is null); returns how many.
int add_pem_certificates(X509_STORE* store, std::string_view pem);

// The built-in roots plus `extra`, parsed once per process and shared by every client trusting
// the same set; null when out of memory.
X509_STORE* trust_store(const std::string& extra);

// What the client needs of libcurl and the library described by `info` lacks, one clause per
// need; empty when it has everything. Each clause names the need and what was found.
std::vector<std::string> library_shortfalls(const curl_version_info_data& info);

}  // namespace zelk::https::detail
