// A broker service's meter: how each of its /rpc calls ended becomes the counts GET /usage
// shows and, when the server keeps a ledger, one row of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/rpc.hpp"
#include "usage/ledger.hpp"

namespace zelk::broker {

struct Broker;
struct Method;

// A call's ledger row as it stands now: `outcome` is "ok", "cancelled", the error code, or
// ledger::interrupted while the call is in flight; `provider_status` 0 when no provider
// answered.
ledger::Row ledger_row(const Broker& broker, const Method& method, std::string outcome,
                       unsigned provider_status, int sent, std::int64_t micros,
                       std::uint32_t caller_uid);

// The meter the rpc layer tells of every call's end; it times calls when there is a ledger.
std::shared_ptr<rpc::Meter> meter(std::shared_ptr<const Broker> broker);

// GET /usage: what is configured, how calls ended, provider statuses, the budget, and the
// calls in flight and waiting now. Compact, members in byte order:
// {"budget":null,"in_flight":1,"limits":{"max_concurrent":2,"max_wait_ms":60000,
// "rate_limit":"5/s","timeout_ms":null},"outcomes":{"ok":120},"provider_statuses":{"200":120},
// "service":"zelk_broker_exa","since":"2026-12-17T16:20:33.120000Z","waiting":4}
std::string usage_body(const Broker& broker);

}  // namespace zelk::broker
