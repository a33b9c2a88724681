// The one TLS policy of the HTTPS client.
#include "https/tls.hpp"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "https/detail.hpp"

namespace zelk::https::tls {

bool apply(CURL* e, curl_ssl_ctx_callback on_context, void* data) {
  auto ok = [](CURLcode rc) { return rc == CURLE_OK; };
  return ok(curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, CURL_SSLVERSION_TLSv1_2)) &&
         // No CA file or directory for libcurl to read, for the provider or the proxy: the
         // trust comes from prepare alone, and the system's store is never opened.
         ok(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr)) &&
         ok(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr)) &&
         ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L)) &&
         ok(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L)) &&
         ok(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_context)) &&
         ok(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, data));
}

CURLcode prepare(SSL_CTX* ctx, const std::string& extra_ca_pem, std::string_view host) {
  // The floor holds even where OPENSSL_CONF lowers the library's own.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CIPHER;
  X509_STORE* store = detail::trust_store(extra_ca_pem);
  if (!store) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(ctx, store);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  unsigned char address[16];
  const bool ip = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                  inet_pton(AF_INET6, name.c_str(), address) == 1;
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (named != 1) return CURLE_OUT_OF_MEMORY;
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // An idle pooled connection gives its 16 kB record buffers back, so what the pool holds stays
  // small however many connections a burst left behind.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace zelk::https::tls
