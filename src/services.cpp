#include "services.hpp"

#include <cstdlib>

#include "exa.hpp"
#include "ping.hpp"
#include "scraperapi.hpp"
#include "scrapfly.hpp"
#include "serpapi.hpp"
#include "serper.hpp"

namespace zelk {

Expected<std::vector<ServiceEntry>, std::string> build_services(http::Workers& workers) {
  auto extra_ca = https::load_extra_ca(std::getenv("ZELK_EXTRA_CA_CERTS"));
  if (!extra_ca) return Unexpected(extra_ca.error());

  struct Broker {
    const BrokerConfig& config;
    std::shared_ptr<const Router> (*router)(std::shared_ptr<const AppState>);
  };
  const Broker brokers[] = {{serpapi::config, serpapi::router},
                            {serper::config, serper::router},
                            {exa::config, exa::router},
                            {scraperapi::config, scraperapi::router},
                            {scrapfly::config, scrapfly::router}};
  std::vector<ServiceEntry> out;
  out.reserve(6);
  // Each broker's client runs on a loop of its own, as far as there are loops.
  std::size_t loop = 0;
  for (const Broker& b : brokers) {
    auto state = app_state_from_env(workers.at(loop++), b.config, *extra_ca);
    if (!state) return Unexpected(state.error());
    out.push_back({b.router(std::move(*state))});
  }
  out.push_back({ping::router()});
  return out;
}

}  // namespace zelk
