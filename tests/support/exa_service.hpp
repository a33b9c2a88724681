// The exa service of a test server pointed at a mock provider: its variables (MockServer takes
// them itself), the search request sent to it, and the query a recorded provider request was
// made for.
#pragma once

#include <regex>
#include <string>

#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"

namespace zelk::test {

// The exa service pointed at `mock` with a key, and the variables of the test.
inline Env exa_env(const MockProvider& mock, const Env& extra) {
  return mock_env({{"exa", &mock}}, extra);
}

// The JSON-RPC body of an exa.search for `query` (id 1).
inline std::string search(const std::string& query) {
  return R"({"jsonrpc":"2.0","id":1,"method":"exa.search","params":{"query":")" + query + "\"}}";
}

// The query a recorded exa search was made for ("" when none).
inline std::string query_of(const Recorded& r) {
  static const std::regex query(R"re("query":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(r.body, m, query) ? m[1].str() : std::string();
}

}  // namespace zelk::test
