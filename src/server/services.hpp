// The table of the six services the server hosts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "http/server.hpp"
#include "rpc/rpc.hpp"
#include "usage/ledger.hpp"

namespace zelk {

// The services in their fixed order, and the ledger their calls are recorded in.
struct Services {
  std::vector<std::shared_ptr<const rpc::Service>> list;
  // For each service of `list`, the worker loop its calls run on, if they run on one.
  std::vector<std::optional<std::size_t>> own_loops;
  std::shared_ptr<ledger::Store> ledger;  // null: the server keeps none
};

// Builds the six services in their fixed order (serpapi, serper, exa, scraperapi, scrapfly,
// ping), reading each broker's key, origin, pacing and budget, opening the ledger when one is
// set or a budget needs it, and building each broker's HTTPS client. Fails with a diagnostic
// naming the variable or the file at fault.
Expected<Services, std::string> build_services(Workers& workers);

}  // namespace zelk
