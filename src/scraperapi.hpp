// The scraperapi service.
#pragma once

#include "common.hpp"

namespace zelk::scraperapi {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::scraperapi
