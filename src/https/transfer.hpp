// One transfer's life, from its easy handle to its single completion, and the client state that
// holds the transfers in flight.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/byte_caps.hpp"
#include "https/call.hpp"
#include "https/client.hpp"
#include "https/detail.hpp"
#include "https/loop.hpp"
#include "https/proxy.hpp"

namespace zelk::https {

// One request and its answer as libcurl runs it. Built on the caller's thread, then touched
// only on the client's strand until it completes.
struct Transfer : Call {
  // libcurl is told to stop at a HeadOnly head and at an OverCap body.
  using Phase = https::Phase;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);  // only when its start was never run
    curl_slist_free_all(header_list);
  }

  Client::Impl* owner = nullptr;

  CURL* easy = nullptr;
  bool running = false;  // `easy` is in the client's multi handle
  bool cut_off = false;  // `easy` left the multi handle before libcurl ended its transfer
  curl_slist* header_list = nullptr;
  // The current hop's proxy (empty: none), and the OpenSSL contexts libcurl has made for it so
  // far: through an HTTPS proxy, the proxy's own comes before the provider's on each connection.
  std::string proxy;
  int tls_contexts = 0;

  Phase phase = Phase::Head;
  bool location_seen = false;
  std::string location;        // the Location header of the current answer
  std::string retry_after;     // the Retry-After header of the current answer
  unsigned status = 0;         // of the current answer, once its head has ended
  std::size_t head_bytes = 0;  // of the current hop's heads so far, interim ones included
  std::size_t received = 0;    // body bytes of the current answer, kept or skipped
};

struct Client::Impl {
  Impl(boost::asio::any_io_executor ex, Settings s);
  ~Impl();

  // Both on the strand. start takes the transfer in (or completes it at once when it cannot be
  // started); cancel drops it, if it is still in flight.
  void start(std::unique_ptr<Transfer> t);
  void cancel(std::uint64_t id);
  // Whether libcurl takes every option a transfer is given, tried on one easy handle before the
  // client serves anything.
  bool probe();
  // Makes the share handle; false when libcurl refuses it.
  bool open_share();

  boost::asio::any_io_executor executor;
  Loop loop;
  Settings settings;
  // Where request headers may go: the configured origin (see allowed_for).
  std::optional<detail::UrlOrigin> allowed;
  // Read from the environment when the client was built.
  Proxies proxies;
  // What the proxy last failed with, told once per episode; empty while it works.
  std::string proxy_trouble;
  // TLS sessions and name lookups shared by every easy handle of the client (used on the strand
  // only, so without locks).
  CURLSH* share = nullptr;
  // Invariant: every transfer here has its handler and its easy handle running.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::vector<CURL*> spare;  // reset easy handles kept for reuse

 private:
  // What became of a hop's start.
  enum class Launch { Running, Unbuildable, Unsendable };

  static void on_finished(void* self, CURL* easy, CURLcode result);
  static void on_broken(void* self);
  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_body(char* data, size_t size, size_t n, void* userp);
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp);

  Launch launch(Transfer& t);
  bool prepare_easy(Transfer& t);
  bool set_up_easy(Transfer& t);
  bool configure(Transfer& t, long timeout_ms);
  bool keep(Transfer& t, std::string_view data);
  void over_cap(Transfer& t, caps::ByteCap* process_cap);
  void finished(std::unique_ptr<Transfer> t, CURLcode result);
  void follow(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> take(std::uint64_t id);
  void release_easy(Transfer& t);
  void complete(std::unique_ptr<Transfer> t, Fetched result);
  void fail_sending(std::unique_ptr<Transfer> t);
  void note_proxy(const Transfer& t, CURLcode result);
  const detail::UrlOrigin& allowed_for(const Transfer& t);
};

}  // namespace zelk::https
