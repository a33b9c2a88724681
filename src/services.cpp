#include "services.hpp"

#include "exa.hpp"
#include "ping.hpp"
#include "scraperapi.hpp"
#include "scrapfly.hpp"
#include "serpapi.hpp"
#include "serper.hpp"

namespace zelk {

namespace {

// Serves no methods of its own yet: every name but rpc.discover is unknown.
boost::asio::awaitable<Outcome> nothing_served(std::string_view method, const json::Value&) {
  co_return Unexpected(method_not_found(method));
}

}  // namespace

Expected<std::vector<ServiceEntry>, std::string> build_services(boost::asio::any_io_executor) {
  std::vector<ServiceEntry> out;
  out.reserve(6);
  for (const ServiceInfo* info :
       {&serpapi::info, &serper::info, &exa::info, &scraperapi::info, &scrapfly::info})
    out.push_back({std::make_shared<const Router>(Router{*info, nothing_served, false})});
  out.push_back({ping::router()});
  return out;
}

}  // namespace zelk
