// Small helpers of the HTTPS client: origin parsing, trust, failure texts, and the helpers the
// brokers use (provider origin, extra CA, form encoding, status texts).
#include "https/detail.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/status_text.hpp"
#include "https/client.hpp"

namespace zelk::https {

namespace detail {

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + url_without_query(url) + ")";
}
std::string redirect_error(std::string_view url) {
  return "error following redirect for url (" + url_without_query(url) + ")";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<UrlOrigin> parse_origin(const std::string& url, std::string* target) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlOrigin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlOrigin{lower(scheme), lower(host), port};
    }
    if (out && target) {
      char* path = nullptr;
      char* query = nullptr;
      if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        *target = path;
        if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
          *target += '?';
          *target += query;
        }
      } else {
        out.reset();
      }
      curl_free(path);
      curl_free(query);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// What libcurl leaves as it is in each part of a URL, kept to a few plain characters: anything
// it could rewrite or refuse ('%', '#', backslashes, spaces, controls, bytes past ASCII) is not
// here.
bool plain_in_authority(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
         c == '[' || c == ']';
}
bool plain_in_path(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '/';
}
bool plain_in_query(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '=' || c == '&' || c == '+';
}
bool all_plain(std::string_view s, bool (*plain)(char)) {
  return std::all_of(s.begin(), s.end(), plain);
}

// Longer URLs go to libcurl, which refuses the longest.
constexpr std::size_t plain_url_limit = 8 * 1024;

}  // namespace

ConfiguredOrigin::ConfiguredOrigin(const std::string& origin) {
  auto parsed = parse_origin(origin);
  if (!parsed) return;
  const std::string lead = parsed->scheme + "://";
  if (!origin.starts_with(lead)) return;
  // A URL under the origin has the origin's authority, up to the first '/', byte for byte.
  const std::size_t path_at = std::min(origin.find('/', lead.size()), origin.size());
  std::string_view authority(origin.data() + lead.size(), path_at - lead.size());
  if (authority.empty() || !all_plain(authority, plain_in_authority)) return;
  text_ = origin;
  path_at_ = path_at;
  origin_ = std::move(*parsed);
}

std::optional<UrlOrigin> ConfiguredOrigin::read(std::string_view url, std::string* target) const {
  if (text_.empty() || url.size() > plain_url_limit || url.size() <= text_.size() ||
      !url.starts_with(text_) || url[text_.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(path_at_);
  const std::size_t query_at = rest.find('?');
  const std::string_view path = rest.substr(0, query_at);
  // Dot segments are removed by libcurl; empty segments are left to it too.
  if (!all_plain(path, plain_in_path) || path.find("/.") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  if (query_at != std::string_view::npos) {
    const std::string_view query = rest.substr(query_at + 1);
    if (query.empty() || !all_plain(query, plain_in_query)) return std::nullopt;
  }
  if (target) target->assign(rest);
  return origin_;
}

// `reference` (a Location value) resolved against `base`; empty when it does not resolve.
std::string resolve(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

int add_pem_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && (!store || X509_STORE_add_cert(store, info->x509) == 1)) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

// Parsed on the first TLS connection that needs it: parsing the bundle costs milliseconds, so it
// is neither done at start-up nor once per client or handshake. The stores live for the process.
X509_STORE* trust_store(const std::string& extra) {
  static std::mutex mutex;
  // Never destroyed: the stores stay reachable until the process ends.
  static auto& stores = *new std::map<std::string, X509_STORE*, std::less<>>;
  std::lock_guard lock(mutex);
  X509_STORE*& store = stores[extra];
  if (!store) {
    store = X509_STORE_new();
    if (store) {
      add_pem_certificates(store, builtin_roots());
      if (!extra.empty()) add_pem_certificates(store, extra);
    }
  }
  return store;
}

std::vector<std::string> library_shortfalls(const curl_version_info_data& info) {
  std::vector<std::string> lacks;
  auto found = [](const char* text) { return std::string(text ? text : "nothing"); };
  if (info.version_num < 0x075500) {
    lacks.push_back("libcurl 7.85.0 or later (CURLOPT_PROTOCOLS_STR), found " +
                    found(info.version));
  }
  // The trusted roots go straight into OpenSSL's context (CURLOPT_SSL_CTX_FUNCTION). A build
  // with several TLS libraries lists the one in use first, the others in parentheses.
  std::string_view tls = (info.features & CURL_VERSION_SSL) && info.ssl_version
                             ? std::string_view(info.ssl_version)
                             : std::string_view();
  if (!tls.starts_with("OpenSSL/")) {
    lacks.push_back("TLS through OpenSSL (CURLOPT_SSL_CTX_FUNCTION), found " +
                    (tls.empty() ? std::string("no TLS library") : std::string(tls)));
  }
  // A blocking resolver would stall the event loop the client runs on for every name lookup.
  if (!(info.features & CURL_VERSION_ASYNCHDNS)) {
    lacks.push_back("name resolution that does not block (threaded resolver or c-ares)");
  }
  for (std::string_view scheme : {"http", "https"}) {
    bool listed = false;
    for (const char* const* p = info.protocols; p && *p && !listed; ++p) listed = *p == scheme;
    if (!listed) lacks.push_back("the " + std::string(scheme) + " protocol");
  }
  return lacks;
}

}  // namespace detail

using boost::beast::iequals;
using detail::lower;

Expected<std::string, std::string> load_extra_ca(const char* env_value) {
  if (!env_value || !*env_value) return std::string();
  std::ifstream in(env_value, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    return Unexpected{std::string("ZELK_EXTRA_CA_CERTS: cannot read \"") + env_value + "\""};
  }
  std::string pem = text.str();
  if (detail::add_pem_certificates(nullptr, pem) == 0) {
    return Unexpected{std::string("ZELK_EXTRA_CA_CERTS: \"") + env_value +
                      "\" holds no PEM certificate"};
  }
  return pem;
}

namespace {

bool loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]") return true;
  in_addr v4{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Expected<std::string, std::string> provider_origin(std::string_view variable, const char* value,
                                                   std::string_view default_origin) {
  if (!value || !*value) return std::string(default_origin);
  std::string v(value);
  auto fail = [&] {
    return Unexpected{std::string(variable) +
                      ": expected an absolute https://host[:port][/prefix] URL (http:// only for "
                      "a loopback host), without user info, query or fragment; got \"" +
                      v + "\""};
  };
  std::string scheme = lower(v.substr(0, v.find(':')));
  bool https = scheme == "https";
  if ((!https && scheme != "http") || v.compare(scheme.size(), 3, "://") != 0) return fail();
  if (v.find_first_of("?#") != std::string::npos) return fail();
  if (std::any_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      })) {
    return fail();
  }
  std::string_view rest(v);
  rest.remove_prefix(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail();
  auto origin = detail::parse_origin(v);
  if (!origin || origin->host.empty() || (!https && !loopback_host(origin->host))) return fail();
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string form_urlencode(const FormPairs& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
      }
    }
  };
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += '&';
    first = false;
    encode(k);
    out += '=';
    encode(v);
  }
  return out;
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace zelk::https
