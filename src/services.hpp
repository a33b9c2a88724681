// The table of the six services the server hosts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "expected.hpp"
#include "http_server.hpp"

namespace zelk {

struct ServiceEntry {
  std::shared_ptr<const Router> router;
};

// Builds the six services in their fixed order (serpapi, serper, exa, scraperapi, scrapfly,
// ping), reading each broker's key and building its HTTPS client. Fails with a diagnostic
// when a client cannot be built.
// Each broker has one HTTPS client per worker loop.
Expected<std::vector<ServiceEntry>, std::string> build_services(http::Workers& workers);

}  // namespace zelk
