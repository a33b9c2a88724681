// What a call to the client carries.
#include "https/call.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

#include "core/log.hpp"
#include "https/policy.hpp"

namespace zelk::https {

namespace asio = boost::asio;

namespace {

// The first buffer a body is given; it doubles from there.
constexpr std::size_t first_body_buffer = 1024;
// Where the client's warn lines go: with the other lines about what providers do.
constexpr std::string_view provider_target = "zelk_broker_server::provider";

}  // namespace

Phase phase_after_head(unsigned status, bool location_seen, const Request& request) {
  assert(status >= 200);
  if (policy::is_redirect(status) && location_seen) return Phase::Redirect;
  if (!request.error_body && status > 299) return Phase::HeadOnly;
  return Phase::Body;
}

bool Call::follow(const std::string& location, unsigned status) {
  std::string url = detail::resolve(request.url, location);
  auto next = detail::parse_origin(url);
  if (!policy::may_follow(origin, next, ++redirects)) return false;
  policy::redirect(request, status, std::move(url));
  origin = std::move(*next);
  return true;
}

Answer Call::answer(Phase phase, unsigned status, bool whole, std::string retry_after) {
  assert(phase == Phase::Body || phase == Phase::HeadOnly || phase == Phase::OverCap);
  auto told = [&](Answer a) {
    if (status == 429) a.retry_after = std::move(retry_after);
    return a;
  };
  if (phase == Phase::OverCap) {
    return Answer{status, Unexpected{std::string(detail::decode_error)}, true};
  }
  if (phase == Phase::HeadOnly) return told(Answer{status, std::string()});
  if (!whole) return told(Answer{status, Unexpected{std::string(detail::decode_error)}});
  // The body's share of the process's cap goes with it, to whoever reads it.
  return told(Answer{status, std::move(body), false, std::move(share)});
}

bool Call::keep(std::string_view data) {
  const std::size_t need = body.size() + data.size();
  assert(need <= caps::answer_body_limit);  // the engine counted it
  if (need > body.capacity()) {
    // Powers of two, whatever the sizes of the reads: a body fits a buffer of its own size
    // rounded up, however it arrived.
    const std::size_t next =
        std::min(std::bit_ceil(std::max({need, 2 * share.bytes(), first_body_buffer})),
                 caps::answer_body_limit);
    if (!share.grow(next - share.bytes())) return false;
    // A fresh string reserves exactly what it is asked for; the old buffer goes at once.
    std::string grown;
    grown.reserve(next);
    grown.append(body).append(data);
    body = std::move(grown);
    return true;
  }
  body.append(data);
  return true;
}

void Call::deliver(Fetched result) {
  assert(handler);
  std::string().swap(body);
  share.release();
  asio::post(caller, [h = std::move(*handler), r = std::move(result)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(r));
  });
  handler.reset();
}

void warn_over_cap(const std::string& service, caps::ByteCap* process_cap) {
  if (process_cap && !process_cap->refusal_starts_episode()) return;
  if (!log::enabled(log::Level::Warn, provider_target)) return;
  std::string line = "provider answer ended at a byte cap service=" + service;
  line += " cap=\"";
  line += process_cap ? process_cap->name() : std::string_view("answer body");
  line += "\" limit=";
  line += std::to_string(process_cap ? process_cap->limit() : caps::answer_body_limit);
  log::write(log::Level::Warn, provider_target, line);
}

}  // namespace zelk::https
