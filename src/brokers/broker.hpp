// The brokers: each provider is described as data (its service texts, where its key and origin
// come from, its time limit, how it words a failed status, and a table of methods), and one
// runner here takes every call of every broker from params to result.
//
// A method builds its provider request from the caller's params and maps the provider's 2xx
// answer to its result; everything between (the key check, the exchange, the status and body
// failures) is the runner's, worded as the provider's ErrorStyle says.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/mappings.hpp"
#include "brokers/params.hpp"
#include "core/expected.hpp"
#include "core/json.hpp"
#include "core/providers.hpp"
#include "https/client.hpp"
#include "rpc/outcome.hpp"
#include "rpc/rpc.hpp"
#include "usage/budget.hpp"
#include "usage/ledger.hpp"
#include "usage/pacing.hpp"
#include "usage/tally.hpp"

namespace zelk::broker {

// How a provider's non-2xx answer is worded: "API error: " and then
struct ErrorStyle {
  bool reason_phrase;  // "429 Too Many Requests" rather than "429"
  bool quote_body;     // then " - " and the body's text; without it the answer ends at its head
};

// How a 2xx body is read before its method maps it.
enum class Body {
  Json,  // parsed; "Failed to parse response: ..." when it cannot be read or parsed
  Text,  // a JSON string of its text (invalid UTF-8 replaced); "Failed to read response: ..."
};

struct Method;
struct Broker;

// The provider request for the caller's params, or what is wrong with them (checked before the
// key: the request may hold an empty key, and is then never sent).
using BuildFn = Expected<https::Request, Failure> (*)(const Broker& broker, const Method& method,
                                                      const json::Value& params);
// The method's result from the provider's 2xx answer, read as the provider's Body says.
using SettleFn = Outcome (*)(const Method& method, json::Value answer, unsigned status);

struct Method {
  std::string_view name;    // "serper.search_news"
  std::string_view target;  // what selects it at the provider: a path ("/news"), an engine name
  BuildFn build;
  SettleFn settle;
  // For settle = map_list: the answer's member holding the items, and each item's fields.
  std::string_view member{};
  std::span<const FieldMap> fields{};
  // For another settle of a JSON answer: what it reads of the answer, when that is less than
  // all of it (the rest is only checked, see json::parse_kept). A list's is made from its fields.
  const json::Keep* keep = nullptr;
};

// What a method's settle reads of its JSON answer, as json::parse_kept takes it: the method's own
// `keep`, or for map_list each item's fields under `member` (of a name_of_object field's object,
// its `name`). Null for a method with neither: its answer is read whole.
class AnswerKeep {
 public:
  explicit AnswerKeep(const Method& method);
  const json::Keep* get() const { return keep_; }

 private:
  // A list's description, {member: [{field members}]}, made once; keep_ points into it.
  struct List {
    std::vector<json::KeptMember> fields;
    json::Keep item;
    json::Keep items;
    json::KeptMember member;
    json::Keep answer;
  };
  std::unique_ptr<const List> list_;
  const json::Keep* keep_ = nullptr;
};

struct Provider {
  ServiceInfo info;
  const char* key_variable;              // "EXA_API_KEYS"
  const char* url_variable;              // "EXA_API_URL": overrides the origin
  std::string_view default_origin;       // "https://api.exa.ai"
  std::chrono::milliseconds timeout{0};  // whole exchange, body included; zero: none
  ErrorStyle errors;
  Body body;
  std::span<const Method> methods;  // in the order of the OpenRPC document
};

// What the operator set for a broker's calls, read once at start: its pacing, its budget and
// the ledger its calls are recorded in. The default sets nothing: calls go as they come.
struct Controls {
  pacing::Limits limits{};
  std::optional<budget::Limit> budget{};
  // The ledger's count of the budget's current period at start, so a restart renews nothing.
  std::optional<budget::Spent> spent{};
  std::shared_ptr<ledger::Store> ledger{};  // null: no ledger
};

// "EXA" for the provider whose key variable is "EXA_API_KEYS": the prefix of its pacing and
// budget variables.
std::string variable_prefix(const Provider& provider);

// Every broker's controls, in the order of the providers, and the ledger they share.
struct AllControls {
  std::vector<Controls> brokers;
  std::shared_ptr<ledger::Store> ledger;  // null: the server keeps none
};

// Each provider's whole controls from the environment: its pacing and budget variables, all
// read before the ledger is opened (when ZELK_LEDGER is set or a budget needs it), then each
// budget's count of its current period from the ledger. The error is a start-up diagnostic
// naming the variable or the file at fault.
Expected<AllControls, std::string> controls_from_env(std::span<const Provider* const> providers);

// A broker as it runs: built once at start and shared by all its calls. What changes as calls
// come (the turns' queue, the budget's count, the tally) is reached through pointers and keeps
// its own synchronisation.
struct Broker {
  const Provider& provider;
  std::string key;     // the key variable's whole value; empty when unset or not UTF-8
  std::string origin;  // request paths are appended to it
  // The service's one client and connection pool, used by its calls on every event loop.
  std::shared_ptr<https::Client> client;
  pacing::Limits limits;
  std::shared_ptr<pacing::Turns> turns;         // never null: Unlimited without a limit
  std::unique_ptr<budget::Budget> budget;       // null unless a budget is set
  std::shared_ptr<ledger::Store> ledger;        // null unless the server keeps a ledger
  std::unique_ptr<usage::Tally> tally;          // never null
  std::chrono::system_clock::time_point since;  // when it was built, as /usage says
  // The exchange's time limit in force: limits.timeout, else the provider's own (zero: none).
  std::chrono::milliseconds timeout;
  std::vector<AnswerKeep> keeps;  // what each method reads of its answer, in the table's order
};

// A broker whose client's transfers and pacer's timer run on `loop`; the error is a start-up
// diagnostic.
Expected<std::shared_ptr<const Broker>, std::string> make_broker(
    boost::asio::any_io_executor loop, const Provider& provider, std::string key,
    std::string origin, const std::string& extra_ca_pem, Controls controls = {});
// The same, with the key and origin read from the provider's variables (brokers/environment.cpp
// reads every variable of this layer).
Expected<std::shared_ptr<const Broker>, std::string> broker_from_env(
    boost::asio::any_io_executor loop, const Provider& provider, const std::string& extra_ca_pem,
    Controls controls = {});

// Runs a call: -32601 for a name not in the table, the params' failure, -32603 "{key variable}
// environment variable not set", -32603 "Budget reached: ..." while the budget is used up, then
// (after its turn, on a paced service) the exchange with the provider.
rpc::Call run(const Broker& broker, std::string_view method, const json::Value& params,
              std::uint32_t caller_uid = 0);

// The broker as the service its socket serves.
std::shared_ptr<const rpc::Service> service(std::shared_ptr<const Broker> broker);

// A settle function for results that are lists: answer[method.member] mapped by method.fields.
// The runner reads a list straight from the answer's text instead (map_results_text), which
// gives the same result; this one maps an answer already read.
Outcome map_list(const Method& method, json::Value answer, unsigned status);

// The params of a search: `query` (required) and `num_results`.
struct Search {
  std::string_view query;
  std::int64_t num_results;
};
Expected<Search, Failure> read_search(const json::Value& params);

}  // namespace zelk::broker

// The providers of the registry (core/providers.hpp), one file each in providers/, in the order
// the server starts their services.
#define ZELK_DECLARE_PROVIDER(name, start) \
  namespace zelk::name {                   \
  extern const broker::Provider provider;  \
  }
ZELK_PROVIDERS(ZELK_DECLARE_PROVIDER)
#undef ZELK_DECLARE_PROVIDER

namespace zelk::broker {
std::span<const Provider* const> registered_providers();
}  // namespace zelk::broker
