// What a call to the client carries: the request and its hops, the caller, and the final
// answer's body under the byte caps.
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

// Where an exchange stands with its current answer. Head: waiting for the final head.
// Redirect: the head was a redirect, its body is counted and skipped. Body: reading the final
// answer's body. HeadOnly: a non-2xx head the caller settles without its body, which is not
// read. OverCap: the answer's body passed a byte cap and the exchange ends there.
enum class Phase { Head, Redirect, Body, HeadOnly, OverCap };

// The phase a final head (status 200 or more) puts its answer in.
Phase phase_after_head(unsigned status, bool location_seen, const Request& request);

struct Call {
  std::uint64_t id = 0;
  Request request;                 // the current hop: method, url, headers, body
  detail::UrlOrigin origin;        // of request.url
  detail::UrlOrigin first_origin;  // of the first hop, kept only when the client has no origin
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

  // Moves the call on to the redirect's `location` (answered with `status`): false, with the
  // call unchanged but for its count of redirects, when the client's policy refuses it.
  bool follow(const std::string& location, unsigned status);

  // The answer a call that got a final head ends with, in `phase` (Body, HeadOnly or OverCap):
  // the body when it was read `whole`, else the decoding failure. A 429 carries its
  // Retry-After.
  Answer answer(Phase phase, unsigned status, bool whole, std::string retry_after);

  // The one way a call ends: the result goes to the caller's executor, where the caller's
  // cancellation slot is cleared before the handler runs. A body not handed on is dropped
  // first, and its share of the cap with it.
  void deliver(Fetched result);
};

// The warn line of an answer ended at a byte cap (`process_cap`, or one answer's limit when
// null): one per episode. Each answer past its own limit is one; refusals by the process's cap
// are one until enough of it is given back.
void warn_over_cap(const std::string& service, caps::ByteCap* process_cap);

}  // namespace zelk::https
