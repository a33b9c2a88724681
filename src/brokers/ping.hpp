// The ping service: liveness checks over the same JSON-RPC path the brokers use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/rpc.hpp"

namespace zelk::ping {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

std::shared_ptr<const rpc::Service> service();

}  // namespace zelk::ping
