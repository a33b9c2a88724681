// The scrapfly service.
#pragma once

#include "common.hpp"

namespace zelk::scrapfly {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::scrapfly
