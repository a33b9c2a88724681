// The one TLS policy of the HTTPS client, for a provider and for an HTTPS proxy alike: TLS 1.2
// at least, whatever OPENSSL_CONF allows; trust only in the built-in roots and the extra CA
// certificates, any of them an anchor (an intermediate CA listed in ZELK_EXTRA_CA_CERTS is
// trusted as such), never in the system's store; the host name checked against the
// certificate's subjectAltName only (no common-name fallback, no partial wildcards).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace zelk::https::tls {

// Sets the policy's options on an easy handle. libcurl makes a new OpenSSL context for each
// connection, the proxy's included, and hands it to `on_context` with `data` before it is used,
// which then calls prepare. False when libcurl refuses an option.
bool apply(CURL* easy, curl_ssl_ctx_callback on_context, void* data);

// Readies a new context for a connection to `host` (a name or an IP literal, brackets allowed),
// with the trust of `extra_ca_pem` added to the built-in roots. An error code when it cannot.
CURLcode prepare(SSL_CTX* ctx, const std::string& extra_ca_pem, std::string_view host);

}  // namespace zelk::https::tls
