// Event-loop glue of the HTTPS client: libcurl's multi-socket interface run on an Asio strand.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::https {

// Drives the easy handles added to it. Every socket libcurl watches sits in one level-triggered
// epoll set of the Loop's own, which the reactor watches; libcurl's timers are one steady_timer.
// Transfers are spread over multi handles ("shards") of at most 128 each, a new one only when
// the others are full: libcurl (7.88) walks every connection of a multi handle's cache for each
// new transfer and each removal, so one multi handle holding thousands of connections spends
// most of a burst in those walks. Light traffic keeps to the first shard and its connections.
//
// Everything here runs on the strand, asserted; handlers the Loop posts run only while `guard`
// (the owner) is alive.
class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Called on the strand, from inside the Loop, for each easy handle libcurl has finished; the
  // handle is still in its shard (see remove).
  using Finished = void (*)(void* owner, CURL* easy, CURLcode result);
  // Called on the strand, from inside the Loop, when libcurl has failed on a shard as a whole:
  // the owner removes every easy handle still in it (its transfers fail), and the Loop then
  // retires the shard, so that no transfer waits on a multi handle that may never move again.
  struct Shard;
  using Broken = void (*)(void* owner, Shard* shard);

  Loop(Strand strand, Finished finished, Broken broken, void* owner);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Opens the epoll set; the error is a start-up diagnostic.
  std::optional<std::string> open(std::weak_ptr<const void> guard);

  // The owner is being destroyed (by whichever thread held it last): no handler of the Loop runs
  // any more, so what is left may be removed off the strand.
  void close() { closing_ = true; }

  const Strand& strand() const { return strand_; }
  // Sets the socket open and close callbacks the Loop needs on an easy handle; false when
  // libcurl refuses them.
  bool prepare(CURL* easy);
  // Starts the easy handle in a shard with room; null when libcurl refuses it.
  Shard* add(CURL* easy);
  // Takes the easy handle out of the shard `add` gave it.
  void remove(Shard* shard, CURL* easy);

 private:
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static curl_socket_t on_open(void*, curlsocktype, curl_sockaddr* addr);
  static int on_close(void* clientp, curl_socket_t s);

  void act(std::uint32_t slot, curl_socket_t s, int ev);
  void drain();
  void post_drain();
  void watch_events();
  void post_timeouts();
  void arm_timer(std::chrono::steady_clock::time_point at);
  void run_timeouts();
  void schedule();
  Shard* new_shard(std::uint32_t slot);
  void retire(std::uint32_t slot);
  template <class F>
  void post(F f);
  bool on_strand() const { return closing_ || strand_.running_in_this_thread(); }

  Strand strand_;
  Finished finished_;
  Broken broken_;
  void* owner_;
  std::weak_ptr<const void> guard_;
  boost::asio::steady_timer timer_;  // armed for the earliest shard deadline or linger end
  std::optional<std::chrono::steady_clock::time_point> timer_at_;
  std::uint64_t timer_serial_ = 0;
  bool timeouts_posted_ = false;
  boost::asio::posix::stream_descriptor events_;  // the epoll set, as the reactor sees it
  int epoll_fd_ = -1;
  bool events_armed_ = false;
  bool drain_posted_ = false;
  bool closing_ = false;
  std::vector<std::unique_ptr<Shard>> shards_;  // a null slot is free for reuse
};

}  // namespace zelk::https
