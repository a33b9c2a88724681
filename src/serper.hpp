// The serper broker service.
#pragma once

#include <memory>
#include <string_view>

#include "common.hpp"

namespace zelk::serper {

// Name, title, descriptions and the stored OpenRPC document.
extern const ServiceInfo info;
// Key variable, origin variable and default, time limit.
extern const BrokerConfig config;

// Runs the method named `method`; -32601 for names this service does not serve.
boost::asio::awaitable<Outcome> dispatch(const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record);

inline std::shared_ptr<const Router> router(std::shared_ptr<const AppState> state) {
  return broker_router(info, std::move(state), dispatch);
}

}  // namespace zelk::serper
