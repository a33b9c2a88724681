// The ping service: liveness checks over the same JSON-RPC path the brokers use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/rpc.hpp"

namespace zelk::ping {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

// An instant as RFC 3339 in UTC with the offset +00:00 and a fraction of 0, 3, 6 or 9 digits
// (as few as the nanoseconds need). Instants before 1970 have negative `seconds`. The second form
// appends the same text to `out`.
std::string rfc3339(std::int64_t seconds, std::uint32_t nanos);
void append_rfc3339(std::string& out, std::int64_t seconds, std::uint32_t nanos);

std::shared_ptr<const rpc::Service> service();

}  // namespace zelk::ping
