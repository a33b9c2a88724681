// Test support: a broker's dispatch run against a MockProvider, in process.
//
//   MockProvider mock;
//   BrokerHarness exa(zelk::exa::provider, mock);          // key "test-key", mock's origin
//   mock.on("/search", Answer::json(200, R"({"results":[]})"));
//   zelk::Outcome out = exa.call("exa.search", R"({"query":"q"})");
//   EXPECT_EQ(zelk::json::write(*out), R"({"results":[]})");
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brokers/broker.hpp"
#include "support/mock_provider.hpp"

namespace zelk::test {

class BrokerHarness {
 public:
  // A broker whose key is `api_key` and whose origin is the mock's (or `origin` when given),
  // trusting the test CA. `timeout` replaces the provider's built-in time limit when given;
  // `controls` are the operator's settings (pacing, budget, ledger).
  BrokerHarness(const broker::Provider& provider, const MockProvider& mock,
                std::string api_key = "test-key",
                std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                std::optional<std::string> origin = std::nullopt, broker::Controls controls = {});
  ~BrokerHarness();
  BrokerHarness(const BrokerHarness&) = delete;
  BrokerHarness& operator=(const BrokerHarness&) = delete;

  // Runs the call to completion. `params_json` is parsed first.
  Outcome call(std::string_view method, std::string_view params_json);
  Outcome call(std::string_view method, const json::Value& params);
  Outcome call(std::string_view method, const char* params_json) {
    return call(method, std::string_view(params_json));
  }

  const broker::Broker& state() const { return *state_; }

 private:
  broker::Provider provider_;
  // Calls run on io_, the broker's client on a loop of its own, as in the server.
  boost::asio::io_context io_;
  boost::asio::io_context client_io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      client_work_;
  std::thread thread_;
  std::thread client_thread_;
  std::shared_ptr<const broker::Broker> state_;
};

// "code: message" of a failure, or the compact result text, for compact assertions.
std::string show(const Outcome& outcome);

}  // namespace zelk::test
