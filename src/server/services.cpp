#include "server/services.hpp"

#include <cassert>
#include <chrono>
#include <cstdlib>

#include "brokers/broker.hpp"
#include "brokers/ping.hpp"

namespace zelk {

Expected<Services, std::string> build_services(Workers& workers) {
  auto extra_ca = https::load_extra_ca(std::getenv("ZELK_EXTRA_CA_CERTS"));
  if (!extra_ca) return Unexpected(extra_ca.error());

  const auto providers = broker::registered_providers();
  // Every broker's pacing and budget is read, and a bad value stops the start, before the
  // ledger is opened.
  std::vector<broker::Controls> controls;
  bool any_budget = false;
  for (const broker::Provider* provider : providers) {
    auto c = broker::controls_from_env(*provider);
    if (!c) return Unexpected(c.error());
    any_budget = any_budget || c->budget.has_value();
    controls.push_back(std::move(*c));
  }
  auto path = ledger::file_path(std::getenv("ZELK_LEDGER"), std::getenv("HOME"), any_budget);
  if (!path) return Unexpected(path.error());
  Services out;
  if (*path) {
    auto store = ledger::SqliteStore::open(**path);
    if (!store) return Unexpected(store.error());
    out.ledger = std::move(*store);
  }

  out.list.reserve(providers.size() + 1);
  // Each broker's client runs on a loop of its own, as far as there are loops.
  std::size_t loop = 0;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const broker::Provider& provider = *providers[i];
    broker::Controls& c = controls[i];
    c.ledger = out.ledger;
    if (c.budget) {
      // What the ledger holds of the current period counts, so a restart renews nothing.
      const auto period = budget::window_at(c.budget->period, std::chrono::system_clock::now());
      auto sent = out.ledger->count_sent(provider.info.name, period.start, period.renews);
      if (!sent) return Unexpected(sent.error());
      c.spent = budget::Spent{period.start, *sent};
    }
    const std::size_t home = loop++;
    auto broker = broker::broker_from_env(workers.at(home), provider, *extra_ca, std::move(c));
    if (!broker) return Unexpected(broker.error());
    out.list.push_back(broker::service(std::move(*broker)));
    out.homes.push_back(home);
  }
  out.list.push_back(ping::service());
  out.homes.push_back(std::nullopt);  // answered on the connection's own loop
  assert(out.homes.size() == out.list.size());
  return out;
}

}  // namespace zelk
