// The one runner of every broker's calls.
#include "brokers/broker.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <utility>

#include "brokers/meter.hpp"
#include "core/status_text.hpp"
#include "core/utf8.hpp"
#include "https/retry_after.hpp"

namespace zelk::broker {

namespace asio = boost::asio;

namespace {

// A name_of_object field's object: only its name is read.
constexpr json::KeptMember kNameMember[] = {{"name"}};
constexpr json::Keep kNameOnly{.members = kNameMember};

// Whether a description and those within it describe objects by unique member names, or arrays.
[[maybe_unused]] bool well_formed(const json::Keep& keep) {
  if (keep.kind == json::Value::Kind::Array) return !keep.elements || well_formed(*keep.elements);
  if (keep.kind != json::Value::Kind::Object) return false;
  for (auto m = keep.members.begin(); m != keep.members.end(); ++m) {
    if (std::any_of(m + 1, keep.members.end(),
                    [m](const json::KeptMember& other) { return other.name == m->name; }))
      return false;
    if (m->keep && !well_formed(*m->keep)) return false;
  }
  return true;
}

}  // namespace

AnswerKeep::AnswerKeep(const Method& method) {
  if (method.settle != map_list) {
    keep_ = method.keep;
    assert(!keep_ || well_formed(*keep_));
    return;
  }
  auto list = std::make_unique<List>();
  list->fields.reserve(method.fields.size());
  for (const FieldMap& f : method.fields) {
    const json::Keep* inner = f.name_of_object ? &kNameOnly : nullptr;
    auto same = std::find_if(list->fields.begin(), list->fields.end(),
                             [&f](const json::KeptMember& m) { return m.name == f.member; });
    if (same == list->fields.end())
      list->fields.push_back({f.member, inner});
    else if (same->keep != inner)
      same->keep = nullptr;  // read both ways: kept whole
  }
  list->item = json::Keep{.members = list->fields};
  list->items = json::Keep{.kind = json::Value::Kind::Array, .elements = &list->item};
  list->member = json::KeptMember{method.member, &list->items};
  list->answer = json::Keep{.members = std::span(&list->member, 1)};
  keep_ = &list->answer;
  list_ = std::move(list);
  assert(well_formed(*keep_));
}

Expected<std::shared_ptr<const Broker>, std::string> make_broker(
    asio::any_io_executor loop, const Provider& provider, std::string key, std::string origin,
    const std::string& extra_ca_pem, Controls controls) {
  assert(!provider.methods.empty());
  for ([[maybe_unused]] const Method& m : provider.methods) {
    assert(m.build && m.settle);
    // A list mapping names where its items are and writes its fields in ascending key order.
    assert(m.settle != map_list || (!m.member.empty() && !m.fields.empty()));
    // A list's reading is made from its fields; a text answer is never parsed.
    assert(m.settle != map_list || !m.keep);
    assert(provider.body == Body::Json || !m.keep);
    assert(std::is_sorted(m.fields.begin(), m.fields.end(),
                          [](const FieldMap& a, const FieldMap& b) { return a.key < b.key; }));
  }
  // A budget counts what the ledger holds, so that a restart renews nothing.
  assert(!controls.budget || controls.ledger);
  if (controls.limits.prefix.empty()) controls.limits.prefix = variable_prefix(provider);
  const auto timeout = controls.limits.timeout ? controls.limits.timeout->length : provider.timeout;
  auto client = https::Client::create(
      loop, https::Settings{timeout, origin, extra_ca_pem, std::string(provider.info.name)});
  if (!client) return Unexpected("cannot build the HTTPS client: " + client.error());
  auto turns = pacing::make_turns(std::move(loop), provider.info.name, controls.limits);
  std::unique_ptr<budget::Budget> budget;
  if (controls.budget)
    budget = std::make_unique<budget::Counter>(controls.limits.prefix + "_BUDGET", *controls.budget,
                                               std::chrono::system_clock::now, controls.spent);
  std::vector<AnswerKeep> keeps;
  keeps.reserve(provider.methods.size());
  for (const Method& m : provider.methods) keeps.emplace_back(m);
  return std::make_shared<const Broker>(
      Broker{provider, std::move(key), std::move(origin), std::move(*client),
             std::move(controls.limits), std::move(turns), std::move(budget),
             std::move(controls.ledger), std::make_unique<usage::Tally>(),
             std::chrono::system_clock::now(), timeout, std::move(keeps)});
}

namespace {

// The whole answer settled: a failed exchange, a non-2xx status worded as the provider words
// it, an unreadable body, or the method's result.
Outcome outcome_of(const Broker& broker, const Method& method, https::Fetched fetched) {
  const Provider& provider = broker.provider;
  if (!fetched) return Unexpected(internal_error("Request failed: " + fetched.error()));
  const unsigned status = fetched->status;
  const bool success = status >= 200 && status <= 299;
  auto& body = fetched->body;
  const bool as_json = provider.body == Body::Json;
  // A body cut off at a byte cap is unreadable whatever the status; any other unreadable body
  // of a status failure is quoted as empty.
  if (!body && (success || fetched->over_cap))
    return Unexpected(internal_error(
        (as_json ? "Failed to parse response: " : "Failed to read response: ") + body.error()));
  if (!success) {
    std::string message = "API error: ";
    message += provider.errors.reason_phrase ? status_text(status) : std::to_string(status);
    if (provider.errors.quote_body)
      message.append(" - ").append(body ? lossy_utf8(*body) : std::string());
    return Unexpected(internal_error(std::move(message)));
  }
  if (!as_json) return method.settle(method, lossy_utf8(*body), status);
  if (method.settle == map_list) {
    // A list is written straight from the answer's text, which is checked all the same.
    auto result = map_results_text(*body, method.member, method.fields);
    if (!result)
      return Unexpected(internal_error("Failed to parse response: error decoding response body"));
    return std::move(*result);
  }
  // Only what the settle reads is built; the rest of the answer is checked all the same.
  const auto at = static_cast<std::size_t>(&method - provider.methods.data());
  assert(at < broker.keeps.size());
  auto answer = json::parse_kept(*body, broker.keeps[at].get());
  if (!answer)
    return Unexpected(internal_error("Failed to parse response: error decoding response body"));
  return method.settle(method, std::move(*answer), status);
}

// -32603 "Budget reached: ...", for a call that would go past the service's budget.
Failure budget_refusal(const Broker& broker) {
  return internal_error(broker.budget->refusal());
}

// Whether the caller has hung up: an operation started after the hang-up would not see it.
asio::awaitable<bool> hung_up() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Keeps the call's row in the ledger as it stands before a send (outcome "interrupted"), so
// that a process ending while the call is in flight leaves it recorded; `written` is told once
// the row is in the file. The ledger writes the rows of calls sent together in one commit.
void keep_row(const Broker& broker, const Method& method, std::uint32_t caller_uid,
              rpc::Settled& settled, ledger::Written written) {
  ledger::Store& store = *broker.ledger;
  if (settled.ticket == 0) settled.ticket = store.ticket();
  store.keep(settled.ticket,
             ledger_row(broker, method, std::string(ledger::interrupted), settled.provider_status,
                        settled.sent, 0, caller_uid),
             std::move(written));
}

// The same for a service with a budget, whose send waits until the row is in the file: nothing
// can then give the spent call back.
asio::awaitable<void> keep_row_written(const Broker& broker, const Method& method,
                                       std::uint32_t caller_uid, rpc::Settled& settled) {
  assert(broker.budget);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // Told on the ledger's thread: the call goes on on its own executor.
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto done = std::make_shared<decltype(handler)>(std::move(handler));
        keep_row(broker, method, caller_uid, settled, [done, work = std::move(work)]() mutable {
          asio::post(work, [done] { std::move (*done)(); });
        });
      },
      asio::use_awaitable);
}

// A call once its checks have passed: its turn (had at once on a service without a rate or
// concurrency limit), the budget spent, its row kept, the exchange, the outcome. On a paced
// service a 429 holds the service's further calls off for the provider's Retry-After and sends
// the call once more, first in the queue; a second 429 is answered as it is. A hang-up drops
// the waiting or the transfer.
asio::awaitable<rpc::Settled> send(const Broker& broker, https::Request request,
                                   const Method& method, std::uint32_t caller_uid) {
  pacing::Turns& turns = *broker.turns;
  rpc::Settled settled{json::Value()};  // the outcome is set on every way out but a hang-up
  // With nobody waiting and the limits far off, the turn is had at once, on this thread.
  pacing::TurnResult turn = pacing::Turn();
  // Not a conditional expression: GCC 12 destroys a temporary of one beside a co_await twice.
  if (std::optional<pacing::Turn> now = turns.try_turn())
    turn = std::move(*now);
  else
    turn = co_await turns.async_turn(asio::use_awaitable);
  for (;;) {
    // No turn: refused after max_wait, or the caller hung up (its outcome is never written).
    if (!turn) {
      if (!turn.error().cancelled)
        settled.outcome = Unexpected(internal_error(turn.error().message));
      co_return settled;
    }
    if (budget::Budget* budget = broker.budget.get()) {
      std::optional<bool> spent = budget->spend_now();
      if (!spent) spent = co_await budget->async_spend(asio::use_awaitable);
      if (!*spent) {
        settled.outcome = Unexpected(budget_refusal(broker));
        co_return settled;
      }
    }
    ++settled.sent;
    if (broker.ledger) {
      if (broker.budget)
        co_await keep_row_written(broker, method, caller_uid, settled);
      else
        keep_row(broker, method, caller_uid, settled, nullptr);
    }
    const bool last_try = !turns.paced() || settled.sent == 2;
    // The request is kept for one more try until this is the last.
    https::Request sending;
    if (last_try)
      sending = std::move(request);
    else
      sending = request;
    broker.tally->sending();
    https::Fetched fetched = co_await broker.client->fetch(std::move(sending), asio::use_awaitable);
    settled.provider_status = fetched ? fetched->status : 0;
    // Held off before the 429 is counted: whoever sees it counted finds the service holding.
    if (settled.provider_status == 429)
      turns.hold_off(https::retry_after(fetched->retry_after, std::chrono::system_clock::now()));
    broker.tally->answered(settled.provider_status);
    bool again = settled.provider_status == 429 && !last_try;
    if (again) again = !co_await hung_up();
    if (!again) {
      settled.outcome = outcome_of(broker, method, std::move(fetched));
      co_return settled;
    }
    turn = co_await turns.async_retry_turn(std::move(*turn), asio::use_awaitable);
  }
}

}  // namespace

rpc::Call run(const Broker& broker, std::string_view name, const json::Value& params,
              std::uint32_t caller_uid) {
  const Method* method = nullptr;
  for (const Method& m : broker.provider.methods)
    if (m.name == name) method = &m;
  if (!method) return Unexpected(method_not_found(name));
  auto request = method->build(broker, *method, params);
  if (!request) return Unexpected(std::move(request).error());
  if (broker.key.empty())
    return Unexpected(internal_error(std::string(broker.provider.key_variable) +
                                     " environment variable not set"));
  // An unquoted error body is never used: the exchange ends at a non-2xx head, so a provider
  // that sends it slowly does not hold the caller.
  request->error_body = broker.provider.errors.quote_body;
  // Looked at before the call waits for its turn, and spent once it has it.
  if (broker.budget && broker.budget->reached()) return Unexpected(budget_refusal(broker));
  return send(broker, std::move(*request), *method, caller_uid);
}

std::shared_ptr<const rpc::Service> service(std::shared_ptr<const Broker> broker) {
  const Broker& b = *broker;
  auto meter = broker::meter(broker);
  std::vector<rpc::Page> pages{{"/usage", [broker] { return usage_body(*broker); }}};
  return std::make_shared<const rpc::Service>(
      rpc::Service{b.provider.info,
                   [broker = std::move(broker)](std::string_view method, const json::Value& params,
                                                std::uint32_t caller_uid) {
                     return run(*broker, method, params, caller_uid);
                   },
                   b.key, std::move(meter), std::move(pages)});
}

Outcome map_list(const Method& method, json::Value answer, unsigned) {
  return map_results(std::move(answer), method.member, method.fields);
}

Expected<Search, Failure> read_search(const json::Value& params) {
  auto query = require_str(params, "query");
  if (!query) return Unexpected(std::move(query).error());
  return Search{*query, read_num_results(params)};
}

}  // namespace zelk::broker
