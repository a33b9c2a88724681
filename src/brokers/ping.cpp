// The ping service.
#include "brokers/ping.hpp"

#include <time.h>

#include <cstring>
#include <string_view>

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
  append_rfc3339(text, now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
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
    .name = "zelk_broker_ping",
    .title = "Zelk Broker Ping",
    .manifest_description = "Ping/pong health-check service for testing and monitoring",
    .document = openrpc_document,
};

namespace {

// `v` as exactly `width` decimal digits at `p`; the end of them.
char* put_digits(char* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

// The date and time of day of `seconds` ("2025-03-07T14:05:09"), appended to `out`.
void append_date_time(std::string& out, std::int64_t seconds) {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), valid before 1970 too.
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2);

  // Written digit by digit: this runs on every ping, and printf costs more than the rest of it.
  char buf[32];
  char* p = buf;
  auto put = [&p](std::uint64_t v, int width) { p = put_digits(p, v, width); };
  if (year < 0) *p++ = '-';
  std::uint64_t y = static_cast<std::uint64_t>(year < 0 ? -year : year);
  int year_width = 4;
  for (std::uint64_t t = y / 10000; t != 0; t /= 10) ++year_width;
  put(y, year_width);
  *p++ = '-';
  put(static_cast<std::uint64_t>(month), 2);
  *p++ = '-';
  put(static_cast<std::uint64_t>(day), 2);
  *p++ = 'T';
  put(static_cast<std::uint64_t>(rem / 3600), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(rem / 60 % 60), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(rem % 60), 2);
  out.append(buf, p);
}

}  // namespace

void append_rfc3339(std::string& out, std::int64_t seconds, std::uint32_t nanos) {
  // The date and time of day change once a second: each thread keeps the last it wrote.
  thread_local std::int64_t cached_at = 0;
  thread_local std::string cached;
  if (cached.empty() || seconds != cached_at) {
    cached.clear();
    append_date_time(cached, seconds);
    cached_at = seconds;
  }
  out += cached;
  char buf[16];
  char* p = buf;
  auto put = [&p](std::uint64_t v, int width) { p = put_digits(p, v, width); };
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1000000 == 0)
      put(nanos / 1000000, 3);
    else if (nanos % 1000 == 0)
      put(nanos / 1000, 6);
    else
      put(nanos, 9);
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  out.append(buf, p);
}

std::string rfc3339(std::int64_t seconds, std::uint32_t nanos) {
  std::string out;
  append_rfc3339(out, seconds, nanos);
  return out;
}

std::shared_ptr<const rpc::Service> service() {
  return std::make_shared<const rpc::Service>(rpc::Service{info, dispatch});
}

}  // namespace zelk::ping
