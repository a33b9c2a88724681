// The exa service.
#pragma once

#include "common.hpp"

namespace zelk::exa {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;

}  // namespace zelk::exa
