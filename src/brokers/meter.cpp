// A broker service's meter and its /usage body.
#include "brokers/meter.hpp"

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "usage/ledger.hpp"

namespace zelk::broker {

namespace {

class BrokerMeter final : public rpc::Meter {
 public:
  explicit BrokerMeter(std::shared_ptr<const Broker> broker)
      : Meter(false), broker_(std::move(broker)) {}

  void ended(const rpc::CallEnd& call) override { broker_->tally->ended(call.code); }

  std::string usage() const override { return usage_body(*broker_); }

 private:
  const std::shared_ptr<const Broker> broker_;
};

json::Value or_null(bool set, json::Value value) {
  return set ? std::move(value) : json::Value(nullptr);
}

}  // namespace

std::shared_ptr<rpc::Meter> meter(std::shared_ptr<const Broker> broker) {
  return std::make_shared<BrokerMeter>(std::move(broker));
}

std::string usage_body(const Broker& broker) {
  const pacing::Limits& l = broker.limits;
  json::Object limits;
  limits.set("max_concurrent",
             or_null(l.max_concurrent.has_value(), std::int64_t{l.max_concurrent.value_or(0)}));
  limits.set("max_wait_ms", std::int64_t{l.max_wait.length.count()});
  limits.set("rate_limit", or_null(l.rate.has_value(), l.rate ? l.rate->text : std::string()));
  limits.set("timeout_ms",
             or_null(broker.timeout.count() > 0, std::int64_t{broker.timeout.count()}));

  json::Object body;
  body.set("budget", nullptr);  // none can be set yet
  body.set("in_flight", broker.tally->in_flight());
  body.set("limits", std::move(limits));
  body.set("outcomes", broker.tally->outcomes());
  body.set("provider_statuses", broker.tally->provider_statuses());
  body.set("service", broker.provider.info.name);
  body.set("since", ledger::at_text(broker.since));
  body.set("waiting", std::uint64_t{broker.pacer ? broker.pacer->waiting() : 0});
  return json::write(body);
}

}  // namespace zelk::broker
