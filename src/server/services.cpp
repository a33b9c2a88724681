#include "server/services.hpp"

#include <cassert>
#include <cstdlib>

#include "brokers/broker.hpp"
#include "brokers/ping.hpp"

namespace zelk {

Expected<Services, std::string> build_services(Workers& workers) {
  auto extra_ca = https::load_extra_ca(std::getenv("ZELK_EXTRA_CA_CERTS"));
  if (!extra_ca) return Unexpected(extra_ca.error());

  const auto providers = broker::registered_providers();
  auto controls = broker::controls_from_env(providers);
  if (!controls) return Unexpected(std::move(controls).error());
  Services out;
  out.ledger = controls->ledger;

  out.list.reserve(providers.size() + 1);
  // Each broker's client runs on a loop of its own, as far as there are loops.
  std::size_t loop = 0;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const std::size_t own_loop = loop++;
    auto broker = broker::broker_from_env(workers.at(own_loop), *providers[i], *extra_ca,
                                          std::move(controls->brokers[i]));
    if (!broker) return Unexpected(broker.error());
    out.list.push_back(broker::service(std::move(*broker)));
    out.own_loops.push_back(own_loop);
  }
  out.list.push_back(ping::service());
  out.own_loops.push_back(std::nullopt);  // answered on the connection's own loop
  assert(out.own_loops.size() == out.list.size());
  return out;
}

}  // namespace zelk
