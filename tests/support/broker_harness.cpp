#include "support/broker_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <stdexcept>

#include "support/test_ca.hpp"

namespace zelk::test {

BrokerHarness::BrokerHarness(const broker::Provider& provider, const MockProvider& mock,
                             std::string api_key, std::optional<std::chrono::milliseconds> timeout,
                             std::optional<std::string> origin, broker::Controls controls)
    : provider_(provider),
      work_(boost::asio::make_work_guard(io_)),
      client_work_(boost::asio::make_work_guard(client_io_)) {
  if (timeout) provider_.timeout = *timeout;
  thread_ = std::thread([this] { io_.run(); });
  client_thread_ = std::thread([this] { client_io_.run(); });
  auto state =
      broker::make_broker(client_io_.get_executor(), provider_, std::move(api_key),
                          origin.value_or(mock.origin()), test_pki().ca_pem, std::move(controls));
  if (!state) throw std::runtime_error(state.error());
  state_ = std::move(*state);
}

BrokerHarness::~BrokerHarness() {
  state_.reset();
  work_.reset();
  client_work_.reset();
  io_.stop();
  client_io_.stop();
  thread_.join();
  client_thread_.join();
}

Outcome BrokerHarness::call(std::string_view method, std::string_view params_json) {
  auto params = json::parse(params_json);
  if (!params) throw std::runtime_error("bad params in test: " + params.error().describe());
  return call(method, *params);
}

Outcome BrokerHarness::call(std::string_view method, const json::Value& params) {
  std::promise<Outcome> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        rpc::Call call = broker::run(*state_, method, params);
        if (auto* now = std::get_if<Outcome>(&call))
          done.set_value(std::move(*now));
        else
          done.set_value((co_await std::move(std::get<1>(call))).outcome);
      },
      [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
      });
  return future.get();
}

std::string show(const Outcome& outcome) {
  if (outcome) return json::write(*outcome);
  return std::to_string(outcome.error().code) + ": " + outcome.error().message;
}

}  // namespace zelk::test
