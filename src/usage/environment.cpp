#include "usage/environment.hpp"

#include <cstdlib>

#include "usage/ledger.hpp"

namespace zelk::usage {

Expected<Settings, std::string> settings_from_env(std::string_view prefix) {
  const std::string p(prefix);
  auto variable = [&p](const char* suffix) { return std::getenv((p + suffix).c_str()); };
  auto limits = pacing::read_limits(
      prefix, pacing::RawLimits{variable("_RATE_LIMIT"), variable("_MAX_CONCURRENT"),
                                variable("_MAX_WAIT"), variable("_TIMEOUT")});
  if (!limits) return Unexpected(std::move(limits).error());
  auto budget = budget::parse_limit(p + "_BUDGET", variable("_BUDGET"));
  if (!budget) return Unexpected(std::move(budget).error());
  return Settings{std::move(*limits), *budget};
}

Expected<std::optional<std::string>, std::string> ledger_path_from_env(bool any_budget) {
  return ledger::file_path(std::getenv("ZELK_LEDGER"), std::getenv("HOME"), any_budget);
}

}  // namespace zelk::usage
