// The compact bodies of GET /health and GET /.well-known/zelkservice.json.
#pragma once

#include <string>

#include "rpc/outcome.hpp"

namespace zelk {

std::string health_body(const ServiceInfo& info);
std::string discovery_body(const ServiceInfo& info);

}  // namespace zelk
