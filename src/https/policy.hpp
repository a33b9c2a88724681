// Request policy of the HTTPS client: what may be sent, where request headers go, which
// redirects are followed and what a redirect does to the request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "https/client.hpp"
#include "https/detail.hpp"

namespace zelk::https::policy {

inline constexpr int max_redirects = 10;

// The origin of a request that may be built (absolute http or https URL with a host, valid
// header names and values), or nothing: "builder error". A URL under the client's `configured`
// origin is read by it first.
std::optional<detail::UrlOrigin> check(const Request& request,
                                       const detail::ConfiguredOrigin* configured = nullptr);

// The header lines of one hop, in libcurl's form. Request headers go only to the allowed origin;
// elsewhere only Content-Type (it describes the body) survives. libcurl's "Expect:" is always
// suppressed, and so is its default content type for a POST that names none.
std::vector<std::string> header_lines(const Request& request, bool allowed_origin);

// Statuses that redirect (when a Location comes with them).
bool is_redirect(long status);

// Whether a redirect from `here` to `next` may be followed as the `hop`th: at most ten, only to
// http or https, and never from https to http.
bool may_follow(const detail::UrlOrigin& here, const std::optional<detail::UrlOrigin>& next,
                int hop);

// The request after a redirect with `status` to `url`: 303 (for anything but GET) and 301/302
// after a POST turn into a GET without body or body headers; 307 and 308 keep both.
void redirect(Request& request, unsigned status, std::string url);

}  // namespace zelk::https::policy
