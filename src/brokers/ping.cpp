// The ping service.
#include "brokers/ping.hpp"

#include <time.h>

#include <string_view>

#include "core/providers.hpp"
#include "core/utc.hpp"

// openrpc_document: ping.openrpc.json, embedded at build time.
#include "brokers/ping.openrpc.json.hpp"

namespace zelk::ping {

namespace {

// ping.ping: a pong, the time, and the caller's message when it is a string. Written straight
// as the result's text, members in byte order as the writer orders an object's: a ping builds
// no tree.
json::Value ping(const json::Value& params) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text;
  text.reserve(80);
  text += '{';
  if (const std::string* message = params.find_string("message")) {
    text += "\"message\":";
    json::write_string(text, *message);
    text += ',';
  }
  text += "\"pong\":true,\"timestamp\":\"";
  utc::append_rfc3339(text, now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec),
                      utc::Fraction::Shortest, utc::Zone::Numeric);
  text += "\"}";
  return json::Written{std::move(text)};
}

// Selects a method of this service by its exact name; every answer is at once.
rpc::Call dispatch(std::string_view method, const json::Value& params, std::uint32_t) {
  if (method == "ping.ping") return Outcome(ping(params));
  return Unexpected(method_not_found(method));
}

}  // namespace

const ServiceInfo info{
    .name = ping_service_name,
    .title = "Zelk Broker Ping",
    .manifest_description = "Ping/pong health-check service for testing and monitoring",
    .document = openrpc_document,
};

std::shared_ptr<const rpc::Service> service() {
  return std::make_shared<const rpc::Service>(rpc::Service{info, dispatch});
}

}  // namespace zelk::ping
