// The usage layer's environment variables, all read here, once at start: each provider's pacing
// and budget, and where the ledger is. What the values mean is parsed by the pure functions of
// pacing, budget and ledger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "usage/budget.hpp"
#include "usage/pacing.hpp"

namespace zelk::usage {

// One provider's settings: its pacing and its budget (nullopt: none).
struct Settings {
  pacing::Limits limits;
  std::optional<budget::Limit> budget;
};

// PREFIX_RATE_LIMIT, PREFIX_MAX_CONCURRENT, PREFIX_MAX_WAIT, PREFIX_TIMEOUT and PREFIX_BUDGET;
// the error, for the first that does not parse, is a start-up diagnostic naming it.
Expected<Settings, std::string> settings_from_env(std::string_view prefix);

// The ledger's file from ZELK_LEDGER and HOME (see ledger::file_path): nullopt when there is
// none.
Expected<std::optional<std::string>, std::string> ledger_path_from_env(bool any_budget);

}  // namespace zelk::usage
