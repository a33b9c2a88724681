// The ping service.
#pragma once

#include "common.hpp"

namespace zelk::ping {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::ping
