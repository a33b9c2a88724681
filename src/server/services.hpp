// The table of the six services the server hosts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "http/server.hpp"
#include "rpc/rpc.hpp"

namespace zelk {

// Builds the six services in their fixed order (serpapi, serper, exa, scraperapi, scrapfly,
// ping), reading each broker's key, origin and pacing and building its HTTPS client. Fails with
// a diagnostic naming the variable at fault, or when a client cannot be built.
Expected<std::vector<std::shared_ptr<const rpc::Service>>, std::string> build_services(
    http::Workers& workers);

}  // namespace zelk
