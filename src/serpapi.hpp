// The serpapi service.
#pragma once

#include "common.hpp"

namespace zelk::serpapi {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::serpapi
