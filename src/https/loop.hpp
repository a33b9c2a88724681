// Event-loop glue of the HTTPS client: libcurl's multi-socket interface run on Asio's own
// reactor, on one strand.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zelk::https {

// Drives the easy handles added to its one multi handle: the client's pool. Each socket libcurl
// asks to watch gets a one-shot Asio wait per direction, armed again for as long as libcurl
// wants it; libcurl's timer is one steady_timer. Calls to many hosts share the pool, at most
// max_host_connections connections to each, HTTP/2 streams multiplexed on one where the
// provider offers it.
//
// Everything here runs on the strand, asserted; handlers the Loop posts run only while `guard`
// (the owner) is alive.
class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Called on the strand, from inside the Loop, for each easy handle libcurl has finished; the
  // handle is still in the multi handle (see remove).
  using Finished = void (*)(void* owner, CURL* easy, CURLcode result);
  // Called on the strand, from inside the Loop, when libcurl has failed on the multi handle as a
  // whole: the owner removes every easy handle (their transfers fail), so that none waits on a
  // handle that may never move again.
  using Broken = void (*)(void* owner);

  // Connections open at once to one host (a burst of calls queues for them).
  static constexpr long max_host_connections = 16;

  Loop(Strand strand, Finished finished, Broken broken, void* owner);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Makes the multi handle; the error is a start-up diagnostic.
  std::optional<std::string> open(std::weak_ptr<const void> guard);

  // The owner is being destroyed (by whichever thread held it last): no handler of the Loop runs
  // any more, so what is left may be removed off the strand.
  void close() { closing_ = true; }

  const Strand& strand() const { return strand_; }
  // Sets the socket open and close callbacks the Loop needs on an easy handle; false when
  // libcurl refuses them.
  bool prepare(CURL* easy);
  // Starts the easy handle; false when libcurl refuses it.
  bool add(CURL* easy);
  // Takes the easy handle out of the multi handle.
  void remove(CURL* easy);

 private:
  struct Watch;

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static curl_socket_t on_open(void*, curlsocktype, curl_sockaddr* addr);
  static int on_close(void* clientp, curl_socket_t s);

  void act(curl_socket_t s, int ev);
  void want(curl_socket_t s, int what);
  void arm(const std::shared_ptr<Watch>& w, int direction);
  void check_ready(const std::shared_ptr<Watch>& w, int events);
  void forget(curl_socket_t s);
  template <class F>
  void post(F f);
  bool on_strand() const { return closing_ || strand_.running_in_this_thread(); }

  Strand strand_;
  Finished finished_;
  Broken broken_;
  void* owner_;
  std::weak_ptr<const void> guard_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;  // libcurl's one timeout
  std::uint64_t timer_serial_ = 0;   // a wait of an older setting does nothing
  // The sockets libcurl watches, by descriptor; shared with the waits pending on them.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watched_;
  bool closing_ = false;
};

}  // namespace zelk::https
