// The serper service.
#pragma once

#include "common.hpp"

namespace zelk::serper {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::serper
