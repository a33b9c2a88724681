// The one runner of every broker's calls.
#include "brokers/broker.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstdlib>
#include <utility>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace zelk::broker {

namespace asio = boost::asio;

Expected<std::shared_ptr<const Broker>, std::string> make_broker(asio::any_io_executor loop,
                                                                 const Provider& provider,
                                                                 std::string key,
                                                                 std::string origin,
                                                                 const std::string& extra_ca_pem) {
  assert(!provider.methods.empty());
  for ([[maybe_unused]] const Method& m : provider.methods) {
    assert(m.build && m.settle);
    // A list mapping names where its items are and writes its fields in ascending key order.
    assert(m.settle != map_list || (!m.member.empty() && !m.fields.empty()));
    assert(std::is_sorted(m.fields.begin(), m.fields.end(),
                          [](const FieldMap& a, const FieldMap& b) { return a.key < b.key; }));
  }
  auto client = https::Client::create(
      std::move(loop),
      https::Settings{provider.timeout, origin, extra_ca_pem, std::string(provider.info.name)});
  if (!client) return Unexpected("cannot build the HTTPS client: " + client.error());
  return std::make_shared<const Broker>(
      Broker{provider, std::move(key), std::move(origin), std::move(*client)});
}

Expected<std::shared_ptr<const Broker>, std::string> broker_from_env(
    asio::any_io_executor loop, const Provider& provider, const std::string& extra_ca_pem) {
  auto origin = https::provider_origin(provider.url_variable, std::getenv(provider.url_variable),
                                       provider.default_origin);
  if (!origin) return Unexpected(origin.error());
  return make_broker(std::move(loop), provider, env_text(provider.key_variable).value_or(""),
                     std::move(*origin), extra_ca_pem);
}

namespace {

// The whole answer settled: a failed exchange, a non-2xx status worded as the provider words
// it, an unreadable body, or the method's result.
Outcome outcome_of(const Provider& provider, const Method& method, https::FetchResult fetched) {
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
    message += provider.errors.reason_phrase ? https::status_text(status) : std::to_string(status);
    if (provider.errors.quote_body)
      message.append(" - ").append(body ? lossy_utf8(*body) : std::string());
    return Unexpected(internal_error(std::move(message)));
  }
  if (!as_json) return method.settle(method, lossy_utf8(*body), status);
  auto answer = json::parse(*body);
  if (!answer)
    return Unexpected(internal_error("Failed to parse response: error decoding response body"));
  return method.settle(method, std::move(*answer), status);
}

// A call's exchange with the provider: the request, the whole answer, then outcome_of() on the
// caller's executor. A plain asynchronous operation rather than a coroutine, so that a waiting
// call holds no frames of its own; cancelling it (a hang-up) drops the transfer.
asio::awaitable<rpc::Settled> exchange(const Broker& broker, https::Request request,
                                       const Method& method) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(rpc::Settled)>(
      [](auto handler, const Broker* broker, https::Request request, const Method* method) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        broker->client->fetch(
            std::move(request),
            asio::bind_cancellation_slot(
                slot, asio::bind_executor(ex, [h = std::move(handler), broker,
                                               method](https::FetchResult fetched) mutable {
                  unsigned status = fetched ? fetched->status : 0;
                  std::move(h)(rpc::Settled{
                      outcome_of(broker->provider, *method, std::move(fetched)), status});
                })));
      },
      asio::use_awaitable, &broker, std::move(request), &method);
}

}  // namespace

rpc::Call run(const Broker& broker, std::string_view name, const json::Value& params) {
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
  return exchange(broker, std::move(*request), *method);
}

std::shared_ptr<const rpc::Service> service(std::shared_ptr<const Broker> broker) {
  const Broker& b = *broker;
  return std::make_shared<const rpc::Service>(rpc::Service{
      b.provider.info,
      [broker = std::move(broker)](std::string_view method, const json::Value& params) {
        return run(*broker, method, params);
      },
      b.key});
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
