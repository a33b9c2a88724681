// A broker's time limit as the operator's controls set it, run in process against the mock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "brokers/broker.hpp"
#include "support/broker_harness.hpp"
#include "support/mock_provider.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;

namespace {

// A scraper's own limit gives way to a longer one: the provider here is given 300 ms of its own
// and answers after 600, within the operator's 2 s.
TEST(PacedBroker, LongerTimeoutThanTheBuiltInOneIsHonoured) {
  MockProvider mock;
  mock.on("/", Answer::of(200, "<p>late</p>").delayed(std::chrono::milliseconds(600)));
  zelk::broker::Controls controls;
  controls.limits.timeout = zelk::pacing::Duration{std::chrono::seconds(2), "2 s"};
  BrokerHarness longer(zelk::scraperapi::provider, mock, "k", std::chrono::milliseconds(300),
                       std::nullopt, std::move(controls));
  EXPECT_EQ(show(longer.call("scraperapi.scrape", R"({"url":"https://e.com/"})")),
            R"({"content":"<p>late</p>","status_code":200})");
  BrokerHarness built_in(zelk::scraperapi::provider, mock, "k", std::chrono::milliseconds(300));
  EXPECT_THAT(show(built_in.call("scraperapi.scrape", R"({"url":"https://e.com/"})")),
              HasSubstr("Request failed: error sending request"));
}

}  // namespace
