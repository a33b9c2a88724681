// What the two Google search brokers (serpapi, serper) share: the table row of a search
// operation, the result mappings they agree on, and the way a search runs from its parameters to
// the mapped result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common.hpp"
#include "https_client.hpp"

namespace zelk::google_search {

// One search operation: the method it answers, what selects the kind at the provider (an engine
// name or a path), the answer member holding the items, and how each item is mapped.
struct SearchKind {
  std::string_view method;
  std::string_view target;
  std::string_view member;
  std::initializer_list<FieldMap> fields;
};

// Web results: {snippet, title, url}.
inline const std::initializer_list<FieldMap> web_fields = {
    {"snippet", "snippet"}, {"title", "title"}, {"url", "link"}};

// Builds a broker's provider request for one search.
using BuildRequest = https::Request (*)(const AppState& state, std::string_view query,
                                        std::int64_t num_results, const SearchKind& kind);

// Runs the operation of `kinds` named `method`: reads `query` and `num_results`, checks the key,
// sends the request `build` makes and maps the answer. -32601 for names not in `kinds`.
boost::asio::awaitable<Outcome> dispatch(std::span<const SearchKind> kinds, BuildRequest build,
                                         const AppState& state, std::string_view method,
                                         const json::Value& params, CallRecord& record);

}  // namespace zelk::google_search
