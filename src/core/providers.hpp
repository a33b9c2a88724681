// The registry of brokered providers: one line each. The server builds one broker service per
// line from the provider object `zelk::<name>::provider` (src/brokers/providers/<name>.cpp,
// its OpenRPC document in <name>.openrpc.json beside it); zelk-mcp offers their methods as tools.
//
// Each line is X(name, start): lines are in the order tools and documentation list the
// providers; the server binds and watches its services in ascending `start` (the first one's
// listener failing ends the process), with ping after them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#define ZELK_PROVIDERS(X) \
  X(exa, 3)               \
  X(serpapi, 1)           \
  X(serper, 2)            \
  X(scraperapi, 4)        \
  X(scrapfly, 5)

namespace zelk {

#define ZELK_PROVIDER_NAME(name, start) std::string_view(#name),
inline constexpr auto provider_names = std::to_array({ZELK_PROVIDERS(ZELK_PROVIDER_NAME)});
#undef ZELK_PROVIDER_NAME

// The service each provider's broker runs as ("zelk_broker_exa"): its socket directory, and its
// name in log lines and messages. In the order of provider_names.
#define ZELK_SERVICE_NAME(name, start) std::string_view("zelk_broker_" #name),
inline constexpr auto service_names = std::to_array({ZELK_PROVIDERS(ZELK_SERVICE_NAME)});
#undef ZELK_SERVICE_NAME
// The service of the ping broker.
inline constexpr std::string_view ping_service_name = "zelk_broker_ping";

// The service name of a registered provider ("exa"); empty for a name not registered.
constexpr std::string_view service_name(std::string_view provider) {
  for (std::size_t i = 0; i < provider_names.size(); ++i)
    if (provider_names[i] == provider) return service_names[i];
  return {};
}

// The names as a list for messages: "exa, serpapi, serper, scraperapi, scrapfly".
inline std::string provider_list() {
  std::string text;
  for (std::string_view name : provider_names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace zelk
