// The registry's providers as the server builds them.
#include <algorithm>
#include <array>

#include "brokers/broker.hpp"
#include "core/providers.hpp"

namespace zelk::broker {

namespace {

struct Entry {
  int start;
  const Provider* provider;
};

#define ZELK_PROVIDER_ENTRY(name, start) Entry{start, &zelk::name::provider},
// In the order the services start.
const auto in_start_order = [] {
  auto entries = std::to_array({ZELK_PROVIDERS(ZELK_PROVIDER_ENTRY)});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.start < b.start; });
  std::array<const Provider*, entries.size()> out{};
  for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].provider;
  return out;
}();
#undef ZELK_PROVIDER_ENTRY

}  // namespace

std::span<const Provider* const> registered_providers() {
  return in_start_order;
}

}  // namespace zelk::broker
