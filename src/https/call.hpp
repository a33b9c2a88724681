// What a call to the client carries whichever engine runs it: the request and its hops, the
// caller, and the final answer's body under the byte caps.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_caps.hpp"
#include "https/client.hpp"
#include "https/detail.hpp"

namespace zelk::https {

struct Call {
  std::uint64_t id = 0;
  Request request;           // the current hop: method, url, headers, body
  detail::UrlOrigin origin;  // of request.url
  detail::UrlOrigin home;    // of the first hop, kept only when the client has no origin
  int redirects = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::string body;  // of the final answer
  // Invariant: covers body's capacity beyond its inline buffer (see keep).
  caps::Held share{caps::provider_bodies()};

  // The caller's handler and executor; taken exactly once, by deliver.
  std::optional<Client::Handler> handler;
  boost::asio::any_io_executor caller;

  // Appends to the final answer's body. The buffer doubles as std::string's would, but never
  // past one answer's limit, and each new buffer is first taken from the process's cap: false,
  // with nothing appended, when it would pass that cap.
  bool keep(std::string_view data);

  // The one way a call ends: the result goes to the caller's executor, where the caller's
  // cancellation slot is cleared before the handler runs. A body not handed on is dropped
  // first, and its share of the cap with it.
  void deliver(FetchResult result);
};

// The warn line of an answer ended at a byte cap (`process_cap`, or one answer's limit when
// null): one per episode. Each answer past its own limit is one; refusals by the process's cap
// are one until enough of it is given back.
void warn_over_cap(const std::string& service, caps::ByteCap* process_cap);

}  // namespace zelk::https
