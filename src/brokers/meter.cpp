// A broker service's meter and its /usage body.
#include "brokers/meter.hpp"

#include <algorithm>
#include <cassert>

#include "brokers/broker.hpp"
#include "core/json.hpp"

namespace zelk::broker {

namespace {

class BrokerMeter final : public rpc::Meter {
 public:
  explicit BrokerMeter(std::shared_ptr<const Broker> broker)
      : Meter(broker->ledger != nullptr), broker_(std::move(broker)) {}

  void ended(const rpc::CallRecord& call) override {
    // Recorded first: whoever sees the call counted in /usage finds it queued for the ledger.
    if (broker_->ledger) record(call);
    broker_->tally->ended(call.code);
  }

 private:
  // One ledger row, for a call of a method of the table (a name the caller made up is counted,
  // but is the caller's text and stays out of the ledger).
  void record(const rpc::CallRecord& call) const {
    const auto& methods = broker_->provider.methods;
    auto method = std::find_if(methods.begin(), methods.end(),
                               [&](const Method& m) { return m.name == call.method; });
    if (method == methods.end()) return;
    assert(call.sent >= 0 && call.sent <= 2 && call.micros >= 0);
    ledger::Row row = ledger_row(*broker_, *method,
                                 !call.code        ? std::string("cancelled")
                                 : *call.code == 0 ? std::string("ok")
                                                   : std::to_string(*call.code),
                                 call.provider_status, call.sent, call.micros, call.caller_uid);
    // A call that was sent has a row kept since; this one takes its place.
    if (call.ticket)
      broker_->ledger->settle(call.ticket, std::move(row));
    else
      broker_->ledger->record(std::move(row));
  }

  const std::shared_ptr<const Broker> broker_;
};

json::Value or_null(bool set, json::Value value) {
  return set ? std::move(value) : json::Value(nullptr);
}

}  // namespace

ledger::Row ledger_row(const Broker& broker, const Method& method, std::string outcome,
                       unsigned provider_status, int sent, std::int64_t micros,
                       std::uint32_t caller_uid) {
  std::optional<int> status;
  if (provider_status) status = static_cast<int>(provider_status);
  return ledger::Row{std::chrono::system_clock::now(),
                     std::string(broker.provider.info.name),
                     std::string(method.name),
                     std::move(outcome),
                     status,
                     sent,
                     micros,
                     caller_uid};
}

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

  json::Value budget(nullptr);
  if (broker.budget) {
    const budget::State state = broker.budget->state();
    json::Object b;
    b.set("limit", state.limit.calls);
    b.set("period", budget::period_name(state.limit.period));
    b.set("renews_at", budget::utc_text(state.renews));
    b.set("used", state.used);
    budget = std::move(b);
  }

  json::Object body;
  body.set("budget", std::move(budget));
  body.set("in_flight", broker.tally->in_flight());
  body.set("limits", std::move(limits));
  body.set("outcomes", broker.tally->outcomes());
  body.set("provider_statuses", broker.tally->provider_statuses());
  body.set("service", broker.provider.info.name);
  body.set("since", ledger::at_text(broker.since));
  body.set("waiting", std::uint64_t{broker.turns->waiting()});
  return json::write(body);
}

}  // namespace zelk::broker
