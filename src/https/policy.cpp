// Request policy of the HTTPS client: what may be sent, where request headers go, which
// redirects are followed and what a redirect does to the request.
#include "https/policy.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>

namespace zelk::https::policy {

using boost::beast::iequals;

namespace {

// An empty name fails, as does one with a space, a colon or a byte outside the listed set, so a
// name cannot break the "Name: value" line that header_lines builds.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// Refuses control characters, since a CR or LF in a value would end its line and start another
// header. Tab and an empty value pass.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xE9 would be negative and count as below 0x20; as
    // unsigned it passes.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

std::optional<detail::UrlOrigin> check(const Request& request,
                                       const detail::ConfiguredOrigin* configured) {
  std::optional<detail::UrlOrigin> origin;
  if (configured) origin = configured->read(request.url, nullptr);
  if (!origin) origin = detail::parse_origin(request.url);
  if (!origin || (origin->scheme != "https" && origin->scheme != "http") || origin->host.empty()) {
    return std::nullopt;
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return std::nullopt;
  }
  return origin;
}

// With `allowed_origin` false only Content-Type is kept, so credentials in other headers do not
// reach that origin.
std::vector<std::string> header_lines(const Request& request, bool allowed_origin) {
  std::vector<std::string> lines;
  bool content_type = false;
  for (const auto& [name, value] : request.headers) {
    bool is_ct = iequals(name, "content-type");
    if (!allowed_origin && !is_ct) continue;
    content_type = content_type || is_ct;
    // "Name;" is libcurl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with a colon and no value makes libcurl leave out the header it would add itself: here
  // Expect, and below its default form Content-Type for a Post.
  lines.emplace_back("Expect:");
  if (request.method == Request::Method::Post && !content_type) lines.emplace_back("Content-Type:");
  return lines;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A hop equal to max_redirects is still followed. Going from http to https is allowed, from https
// to http not.
bool may_follow(const detail::UrlOrigin& here, const std::optional<detail::UrlOrigin>& next,
                int hop) {
  return hop <= max_redirects && next && (next->scheme == "https" || next->scheme == "http") &&
         !(here.scheme == "https" && next->scheme != "https");
}

// A Post answered 302 becomes a Get without body; answered 307 or 308 it keeps method, body and
// headers.
void redirect(Request& request, unsigned status, std::string url) {
  if ((status == 303 && request.method != Request::Method::Get) ||
      ((status == 301 || status == 302) && request.method == Request::Method::Post)) {
    request.method = Request::Method::Get;
    request.body.clear();
    std::erase_if(request.headers, [](const auto& h) {
      return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
             iequals(h.first, "transfer-encoding");
    });
  }
  request.url = std::move(url);
}

}  // namespace zelk::https::policy
