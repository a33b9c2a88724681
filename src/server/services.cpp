#include "server/services.hpp"

#include <cstdlib>

#include "brokers/broker.hpp"
#include "brokers/ping.hpp"

namespace zelk {

Expected<std::vector<std::shared_ptr<const rpc::Service>>, std::string> build_services(
    http::Workers& workers) {
  auto extra_ca = https::load_extra_ca(std::getenv("ZELK_EXTRA_CA_CERTS"));
  if (!extra_ca) return Unexpected(extra_ca.error());

  const auto providers = broker::registered_providers();
  std::vector<std::shared_ptr<const rpc::Service>> out;
  out.reserve(providers.size() + 1);
  // Each broker's client runs on a loop of its own, as far as there are loops.
  std::size_t loop = 0;
  for (const broker::Provider* provider : providers) {
    auto controls = broker::controls_from_env(*provider);
    if (!controls) return Unexpected(controls.error());
    auto broker =
        broker::broker_from_env(workers.at(loop++), *provider, *extra_ca, std::move(*controls));
    if (!broker) return Unexpected(broker.error());
    out.push_back(broker::service(std::move(*broker)));
  }
  out.push_back(ping::service());
  return out;
}

}  // namespace zelk
