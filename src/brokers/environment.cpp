// The brokers' environment variables, all read here, once at start: each provider's key and
// origin, and its controls (pacing, budget and the ledger, through usage/environment).
#include "usage/environment.hpp"

#include <cassert>
#include <chrono>
#include <cstdlib>

#include "brokers/broker.hpp"
#include "core/env.hpp"

namespace zelk::broker {

std::string variable_prefix(const Provider& provider) {
  std::string_view key = provider.key_variable;
  constexpr std::string_view suffix = "_API_KEYS";
  assert(key.size() > suffix.size() && key.ends_with(suffix));
  return std::string(key.substr(0, key.size() - suffix.size()));
}

Expected<AllControls, std::string> controls_from_env(std::span<const Provider* const> providers) {
  // Every broker's pacing and budget is read, and a bad value stops the start, before the
  // ledger is opened.
  AllControls out;
  out.brokers.reserve(providers.size());
  bool any_budget = false;
  for (const Provider* provider : providers) {
    auto settings = usage::settings_from_env(variable_prefix(*provider));
    if (!settings) return Unexpected(std::move(settings).error());
    any_budget = any_budget || settings->budget.has_value();
    out.brokers.push_back(Controls{std::move(settings->limits), settings->budget});
  }
  auto path = usage::ledger_path_from_env(any_budget);
  if (!path) return Unexpected(std::move(path).error());
  if (!*path) return out;
  auto store = ledger::SqliteStore::open(std::move(**path));
  if (!store) return Unexpected(std::move(store).error());
  out.ledger = std::move(*store);

  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    Controls& c = out.brokers[i];
    c.ledger = out.ledger;
    if (!c.budget) continue;
    // What the ledger holds of the current period counts, so a restart renews nothing.
    const auto period = budget::window_at(c.budget->period, now);
    auto sent = out.ledger->count_sent(providers[i]->info.name, period.start, period.renews);
    if (!sent) return Unexpected(std::move(sent).error());
    c.spent = budget::Spent{period.start, *sent};
  }
  return out;
}

Expected<std::shared_ptr<const Broker>, std::string> broker_from_env(
    boost::asio::any_io_executor loop, const Provider& provider, const std::string& extra_ca_pem,
    Controls controls) {
  auto origin = https::provider_origin(provider.url_variable, std::getenv(provider.url_variable),
                                       provider.default_origin);
  if (!origin) return Unexpected(origin.error());
  return make_broker(std::move(loop), provider, env_text(provider.key_variable).value_or(""),
                     std::move(*origin), extra_ca_pem, std::move(controls));
}

}  // namespace zelk::broker
