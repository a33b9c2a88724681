// The search flow shared by the Google search brokers.
#include "google_search.hpp"

#include <algorithm>
#include <utility>

namespace zelk::google_search {

namespace {

// Sends the request and maps the items of `kind.member` from a 2xx answer.
boost::asio::awaitable<Outcome> fetch_results(const AppState& state, https::Request request,
                                              const SearchKind& kind, CallRecord& record) {
  // The error body is never used: the exchange ends at a non-2xx head, so a provider that sends
  // it slowly does not hold the caller.
  request.error_body = false;
  auto response = co_await call_provider(state, std::move(request), record);
  if (!response) co_return Unexpected(std::move(response).error());
  unsigned status = response->status;
  if (status < 200 || status > 299) {
    co_return Unexpected(internal_error("API error: " + https::status_text(status)));
  }
  auto answer = read_json(*response);
  if (!answer) co_return Unexpected(std::move(answer).error());
  co_return map_results(std::move(*answer), kind.member, kind.fields);
}

}  // namespace

boost::asio::awaitable<Outcome> dispatch(std::span<const SearchKind> kinds, BuildRequest build,
                                         const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record) {
  auto kind = std::ranges::find(kinds, method, &SearchKind::method);
  if (kind == kinds.end()) co_return Unexpected(method_not_found(method));
  auto query = require_str(params, "query");
  if (!query) co_return Unexpected(std::move(query).error());
  std::int64_t num_results = read_num_results(params);
  if (auto failure = missing_key(state)) co_return Unexpected(std::move(*failure));
  https::Request request = build(state, *query, num_results, *kind);
  auto outcome = co_await fetch_results(state, std::move(request), *kind, record);
  co_return outcome;
}

}  // namespace zelk::google_search
