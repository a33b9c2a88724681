// libcurl is opened on its first use instead of by the dynamic loader at exec. libcurl brings
// some thirty shared libraries (TLS, SSH, LDAP, Kerberos, RTMP, IDN, ...) whose loading and
// relocation were most of the start-up time and about 4 MiB of an idle server's resident
// pages, while a server that is never asked for a provider call needs none of them.
//
// This file defines the libcurl functions the HTTPS client calls; each forwards to the
// function of the same name in the system's libcurl.so.4, loaded once (thread-safe) on the
// first call. If the library cannot be loaded every call fails the way libcurl reports an
// allocation failure, so the caller's error path is the usual one.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// Every libcurl function the client calls, by its name without the curl_ prefix.
#define ZELK_CURL_FUNCTIONS(X)                                                             \
  X(global_init)                                                                           \
  X(easy_init)                                                                             \
  X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(free) X(slist_append)     \
      X(slist_free_all) X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle) \
          X(multi_remove_handle) X(multi_socket_action) X(multi_info_read) X(multi_assign) \
              X(multi_timeout) X(url) X(url_cleanup) X(url_set) X(url_get)

struct Api {
#define ZELK_FIELD(name) decltype(&::curl_##name) name = nullptr;
  ZELK_CURL_FUNCTIONS(ZELK_FIELD)
#undef ZELK_FIELD
  bool ok = false;
};

template <class F>
bool bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

Api load() {
  Api a;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return a;
  a.ok = true;
#define ZELK_BIND(name) a.ok = bind(lib, a.name, "curl_" #name) && a.ok;
  ZELK_CURL_FUNCTIONS(ZELK_BIND)
#undef ZELK_BIND
  return a;  // the library stays loaded for the process
}

const Api& api() {
  static const Api a = load();
  return a;
}

// Hands a setopt call's one argument on, read as the type its option number names (as libcurl
// itself reads it).
template <class Result, class Option>
Result pass_option(Result (*setopt)(void*, Option, ...), void* handle, Option option, va_list ap) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return setopt(handle, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return setopt(handle, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return setopt(handle, option, va_arg(ap, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return setopt(handle, option, va_arg(ap, curl_off_t));
  return setopt(handle, option, va_arg(ap, void*));  // blobs are passed by pointer
}

}  // namespace

// The prototypes are libcurl's own, whose last named parameter before `...` is an enum; clang
// warns that va_start then relies on the enum's promotion, which is what libcurl itself does.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return api().ok ? api().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  return api().ok ? api().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (h && api().ok) api().easy_cleanup(h);
}

void curl_easy_reset(CURL* h) {
  if (h && api().ok) api().easy_reset(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = pass_option(api().easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!api().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_free(void* p) {
  if (p && api().ok) api().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return api().ok ? api().slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list && api().ok) api().slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  return api().ok ? api().multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  return api().ok ? api().multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!api().ok) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = pass_option(api().multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return api().ok ? api().multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev_bitmask, int* running) {
  return api().ok ? api().multi_socket_action(m, s, ev_bitmask, running) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  if (!api().ok) {
    *left = 0;
    return nullptr;
  }
  return api().multi_info_read(m, left);
}

CURLMcode curl_multi_assign(CURLM* m, curl_socket_t s, void* p) {
  return api().ok ? api().multi_assign(m, s, p) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* m, long* ms) {
  return api().ok ? api().multi_timeout(m, ms) : CURLM_BAD_HANDLE;
}

CURLU* curl_url(void) {
  return api().ok ? api().url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (u && api().ok) api().url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return api().ok ? api().url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return api().ok ? api().url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
