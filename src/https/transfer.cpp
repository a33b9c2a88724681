// One transfer's life, from its easy handle to its single completion, and the client state that
// holds the transfers in flight.
#include "https/transfer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "core/status_text.hpp"
#include "https/policy.hpp"
#include "https/tls.hpp"

namespace zelk::https {

namespace asio = boost::asio;

namespace {

// Reset easy handles kept for reuse per client.
constexpr std::size_t spare_handles = 16;
// libcurl's receive buffer per transfer (its minimum).
constexpr long receive_buffer = 1024;
// libcurl's upload buffer per transfer (its minimum).
constexpr long upload_buffer = 16 * 1024;

// A libcurl call that must succeed for the transfer to be the one asked for.
bool ok(CURLcode rc) {
  return rc == CURLE_OK;
}

}  // namespace

Client::Impl::Impl(asio::any_io_executor ex, Settings s)
    : executor(ex),
      loop(asio::make_strand(ex), &Impl::on_finished, &Impl::on_broken, this),
      settings(std::move(s)),
      allowed(detail::parse_origin(settings.origin)),
      proxies(Proxies::read([](const char* name) { return std::getenv(name); })) {}

// The last owner is going away, so nothing of the Loop runs any more: transfers still in flight
// are dropped and their callers learn it.
Client::Impl::~Impl() {
  loop.close();
  auto left = std::move(transfers);
  for (auto& [id, t] : left) fail_sending(std::move(t));
  for (CURL* e : spare) curl_easy_cleanup(e);
  if (share) curl_share_cleanup(share);
}

bool Client::Impl::open_share() {
  share = curl_share_init();
  return share &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
}

// ---- libcurl callbacks (on the strand, inside libcurl calls) ----

size_t Client::Impl::on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (t->phase != Transfer::Phase::Head) return size * n;  // trailers
  // Past the bound, before the line counts: the transfer ends still in its head, as one that got
  // no answer, directly and through a proxy alike (see answer_head_limit).
  t->head_bytes += line.size();
  if (t->head_bytes > answer_head_limit) return 0;
  if (line.starts_with("HTTP/")) {
    t->location_seen = false;
    t->retry_after.clear();
  } else if (line.size() > 12 && boost::beast::iequals(line.substr(0, 12), "retry-after:")) {
    // Kept for a 429: a paced service waits as long as the provider asks before sending again.
    std::string_view v = line.substr(12);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    t->retry_after.assign(v);
  } else if (line.size() > 9 && boost::beast::iequals(line.substr(0, 9), "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    t->location_seen = true;
    t->location.assign(v);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    [[maybe_unused]] CURLcode rc = curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    assert(rc == CURLE_OK);           // a number libcurl keeps for every transfer
    if (code < 200) return size * n;  // interim answer; the final head follows
    t->status = static_cast<unsigned>(code);
    if (!t->proxy.empty()) t->owner->proxy_trouble.clear();  // the proxy works again
    t->phase = phase_after_head(t->status, t->location_seen, t->request);
    // Stops the transfer here: libcurl ends it with a write error, settled in finished().
    if (t->phase == Transfer::Phase::HeadOnly) return 0;
    // A body announced past one answer's limit is refused before any of it is read. (Without
    // the length, the count in on_body stops it.)
    curl_off_t length = -1;
    if (ok(curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length)) &&
        length > static_cast<curl_off_t>(caps::answer_body_limit)) {
      t->owner->over_cap(*t, nullptr);
      return 0;
    }
  }
  return size * n;
}

// Counts every body byte of the answer (a redirect's too, though it is skipped) against one
// answer's limit, and keeps the final answer's.
size_t Client::Impl::on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t bytes = size * n;
  if (t->phase != Transfer::Phase::Body && t->phase != Transfer::Phase::Redirect) return bytes;
  if (bytes > caps::answer_body_limit - t->received) {
    t->owner->over_cap(*t, nullptr);
    return 0;  // libcurl ends the transfer with a write error and closes its connection
  }
  t->received += bytes;
  if (t->phase == Transfer::Phase::Body && !t->owner->keep(*t, {data, bytes})) return 0;
  return bytes;
}

// A new TLS connection of the transfer's current hop: to its HTTPS proxy first when it has one
// (then to the provider through it), else to the provider.
CURLcode Client::Impl::on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const bool to_proxy = t->proxy.starts_with("https://") && t->tls_contexts++ % 2 == 0;
  std::string proxy_host;
  if (to_proxy) {
    auto o = detail::parse_origin(t->proxy);
    if (!o) return CURLE_COULDNT_RESOLVE_PROXY;
    proxy_host = std::move(o->host);
  }
  return tls::prepare(static_cast<SSL_CTX*>(ssl_ctx), t->owner->settings.extra_ca_pem,
                      to_proxy ? proxy_host : t->origin.host);
}

void Client::Impl::on_finished(void* self, CURL* easy, CURLcode result) {
  auto* impl = static_cast<Impl*>(self);
  Transfer* raw = nullptr;
  [[maybe_unused]] CURLcode rc =
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
  assert(rc == CURLE_OK && raw && raw->easy == easy);
  auto t = impl->take(raw->id);
  assert(t.get() == raw);
  impl->loop.remove(easy);
  t->running = false;
  impl->finished(std::move(t), result);
}

// libcurl failed on the multi handle: none of its transfers can be trusted to end, so all end
// now.
void Client::Impl::on_broken(void* self) {
  auto* impl = static_cast<Impl*>(self);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, t] : impl->transfers) ids.push_back(id);
  for (std::uint64_t id : ids) impl->fail_sending(impl->take(id));
}

// ---- a transfer's steps (on the strand) ----

void Client::Impl::start(std::unique_ptr<Transfer> t) {
  assert(loop.strand().running_in_this_thread());
  assert(t->handler && !t->running && t->owner == this);
  switch (launch(*t)) {
    case Launch::Running: {
      std::uint64_t id = t->id;
      transfers.emplace(id, std::move(t));
      return;
    }
    case Launch::Unbuildable:
      return complete(std::move(t), Unexpected{std::string(detail::builder_error)});
    case Launch::Unsendable:
      return fail_sending(std::move(t));
  }
}

void Client::Impl::cancel(std::uint64_t id) {
  assert(loop.strand().running_in_this_thread());
  auto t = take(id);
  if (!t) return;  // already completed
  fail_sending(std::move(t));
}

// (Re)starts the current hop: Running once its easy handle runs. An option libcurl
// refuses makes the request one that cannot be built, rather than a weaker transfer.
Client::Impl::Launch Client::Impl::launch(Transfer& t) {
  assert(t.body.empty() && t.share.bytes() == 0);  // only the final answer's body is kept
  t.phase = Transfer::Phase::Head;
  t.location_seen = false;
  t.retry_after.clear();
  t.status = 0;
  t.head_bytes = 0;
  t.received = 0;
  t.proxy = proxies.for_scheme(t.origin.scheme);
  t.tls_contexts = 0;
  long timeout_ms = 0;  // none
  if (t.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Launch::Unsendable;
    timeout_ms = static_cast<long>(left.count());
  }
  if (!t.easy && !prepare_easy(t)) return Launch::Unbuildable;
  if (!configure(t, timeout_ms)) return Launch::Unbuildable;
  t.running = loop.add(t.easy);
  return t.running ? Launch::Running : Launch::Unsendable;
}

// Appends to the final answer's body; false, with the transfer over the process's cap, when
// that cap refuses it.
bool Client::Impl::keep(Transfer& t, std::string_view data) {
  if (t.keep(data)) return true;
  over_cap(t, &t.share.cap());
  return false;
}

// Ends the transfer's answer at a byte cap (`process_cap`, or one answer's limit when null).
void Client::Impl::over_cap(Transfer& t, caps::ByteCap* process_cap) {
  t.phase = Transfer::Phase::OverCap;
  warn_over_cap(settings.service, process_cap);
}

void Client::Impl::finished(std::unique_ptr<Transfer> t, CURLcode result) {
  switch (t->phase) {
    case Transfer::Phase::Head:
      note_proxy(*t, result);
      return fail_sending(std::move(t));
    case Transfer::Phase::Redirect:
      return result == CURLE_OK ? follow(std::move(t)) : fail_sending(std::move(t));
    case Transfer::Phase::Body:
    case Transfer::Phase::HeadOnly:
    case Transfer::Phase::OverCap: {
      Answer answer = t->answer(t->phase, t->status, result == CURLE_OK, std::move(t->retry_after));
      return complete(std::move(t), std::move(answer));
    }
  }
}

// A transfer that got no answer it can use: out of the multi handle if it runs, then failed.
void Client::Impl::fail_sending(std::unique_ptr<Transfer> t) {
  if (std::exchange(t->running, false)) {
    loop.remove(t->easy);
    t->cut_off = true;
  }
  std::string error = detail::sending_error(t->request.url);
  complete(std::move(t), Unexpected{std::move(error)});
}

void Client::Impl::follow(std::unique_ptr<Transfer> t) {
  if (!t->follow(t->location, t->status)) {
    std::string error = detail::redirect_error(t->request.url);
    return complete(std::move(t), Unexpected{std::move(error)});
  }
  start(std::move(t));
}

std::unique_ptr<Transfer> Client::Impl::take(std::uint64_t id) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return nullptr;
  auto t = std::move(it->second);
  transfers.erase(it);
  assert(t && t->id == id && t->handler && t->easy && t->running);
  return t;
}

// Request headers go to the configured origin, or without one to the first hop's.
const detail::UrlOrigin& Client::Impl::allowed_for(const Transfer& t) {
  return allowed ? *allowed : t.first_origin;
}

// Sets up an easy handle (a spare or a new one) for `t`: everything but what configure() sets.
// False when there is none or libcurl refuses an option.
bool Client::Impl::prepare_easy(Transfer& t) {
  if (!spare.empty()) {
    t.easy = spare.back();
    spare.pop_back();
    if (set_up_easy(t)) return true;
    // A spare that refuses an option is dropped for a new handle rather than failing the call.
    curl_easy_cleanup(std::exchange(t.easy, nullptr));
  }
  t.easy = curl_easy_init();
  return t.easy && set_up_easy(t);
}

bool Client::Impl::set_up_easy(Transfer& t) {
  CURL* e = t.easy;
  return ok(curl_easy_setopt(e, CURLOPT_PRIVATE, &t)) &&
         ok(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L)) &&
         ok(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header)) &&
         ok(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t)) &&
         ok(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body)) &&
         ok(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t)) && loop.prepare(e) &&
         tls::apply(e, &Impl::on_ssl_ctx, &t) && ok(curl_easy_setopt(e, CURLOPT_SHARE, share)) &&
         // HTTP/2 where the provider offers it in the TLS handshake, HTTP/1.1 otherwise; a call
         // made while the first connection to a host is being set up waits to learn whether it
         // can share it rather than open one more.
         ok(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS)) &&
         ok(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L)) &&
         ok(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https")) &&
         // Redirects are followed here, see follow().
         ok(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L)) &&
         ok(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
         // TCP keep-alive probes stay off (libcurl's default): a pooled connection is checked
         // before it is reused, and three fewer system calls per new connection count in a
         // burst. libcurl's receive buffer lives as long as the transfer (16 kB by default),
         // which made it the largest single cost of a transfer waiting on a slow provider.
         // Provider answers are a few kB; a larger body only takes more, cheap, reads (over TLS
         // they come out of OpenSSL's own record buffer).
         ok(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer)) &&
         // Over TLS libcurl copies the request into an upload buffer (64 kB by default) that it
         // frees only when the transfer ends, so every call waiting on a slow provider held 64 kB:
         // the largest part of the heap under load. Requests are a few kB; a larger body goes out
         // in more pieces.
         ok(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer));
}

// Points the easy handle at the current hop: its URL, method, body, headers and time left
// (zero: none). False when libcurl refuses one of them.
bool Client::Impl::configure(Transfer& t, long timeout_ms) {
  CURL* e = t.easy;
  const Request& r = t.request;
  if (!ok(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()))) return false;
  const bool method_set = r.method == Request::Method::Post
                              ? ok(curl_easy_setopt(e, CURLOPT_POST, 1L)) &&
                                    ok(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                                        static_cast<curl_off_t>(r.body.size()))) &&
                                    ok(curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data()))
                              : ok(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  if (!method_set) return false;
  curl_slist_free_all(std::exchange(t.header_list, nullptr));
  for (const std::string& line : policy::header_lines(r, t.origin == allowed_for(t))) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
  }
  // Both always set, even empty: libcurl reads the proxy variables itself for whichever is not.
  return ok(curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str())) &&
         ok(curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str())) &&
         ok(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list)) &&
         ok(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms));
}

// A transfer through a proxy got no answer: when the proxy is what failed, one warn line per
// episode names it (without its credentials) and says what it answered. A 407, a refused
// connection, a name that does not resolve and a refused certificate are told apart; a change of
// answer starts a new episode, and an answer through the proxy ends the episode.
void Client::Impl::note_proxy(const Transfer& t, CURLcode result) {
  if (t.proxy.empty()) return;
  std::string what;
  long code = 0;
  if (ok(curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &code)) && code >= 300) {
    what = "answered " + status_text(static_cast<unsigned>(code));
  } else if (result == CURLE_COULDNT_CONNECT) {
    long os_error = 0;
    (void)curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
    what = "could not be reached: " +
           (os_error ? std::generic_category().message(static_cast<int>(os_error))
                     : std::string(curl_easy_strerror(result)));
  } else if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_PROXY) {
    what = curl_easy_strerror(result);
  } else if (long verified = X509_V_OK;
             ok(curl_easy_getinfo(t.easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verified)) &&
             verified != X509_V_OK) {
    // An HTTPS proxy whose certificate the TLS policy refuses.
    what = std::string("certificate refused: ") + X509_verify_cert_error_string(verified);
  } else {
    return;  // not the proxy's failure
  }
  if (what == proxy_trouble) return;
  proxy_trouble = what;
  constexpr std::string_view target = "zelk_broker_server::provider";
  if (!log::enabled(log::Level::Warn, target)) return;
  log::write(log::Level::Warn, target,
             "proxy failed service=" + settings.service + " proxy=\"" + proxy_name(t.proxy) +
                 "\" answer=\"" + what + "\"");
}

bool Client::Impl::probe() {
  Transfer t;
  t.request = Request{Request::Method::Post, "https://probe.invalid/", {{"X-Probe", "1"}}, "1"};
  auto origin = detail::parse_origin(t.request.url);
  if (!origin) return false;
  t.origin = std::move(*origin);
  const bool taken = prepare_easy(t) && configure(t, 1000);
  release_easy(t);
  return taken;
}

// The easy handle goes back to the spares (reset) once its transfer is over. One taken out of
// the multi handle in the middle of a transfer is not: libcurl keeps that transfer's receive
// buffer through curl_easy_reset and then refuses CURLOPT_BUFFERSIZE on it, so reusing it would
// fail every later call that drew it.
void Client::Impl::release_easy(Transfer& t) {
  assert(!t.running);
  curl_slist_free_all(std::exchange(t.header_list, nullptr));
  CURL* e = std::exchange(t.easy, nullptr);
  if (!e) return;
  if (!std::exchange(t.cut_off, false) && spare.size() < spare_handles) {
    curl_easy_reset(e);
    spare.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

// The one way a transfer ends: its easy handle goes back, then its result to the caller.
void Client::Impl::complete(std::unique_ptr<Transfer> t, Fetched result) {
  assert(t->handler && !t->running);
  release_easy(*t);
  t->deliver(std::move(result));
}

}  // namespace zelk::https
