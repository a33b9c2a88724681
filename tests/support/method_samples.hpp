// Test support: one sample exchange per broker method, each written beside its provider's own
// tests (tests/system/*_server_test.cpp) and found by the method's name. Tests over every method
// take the methods from the registry (broker::registered_providers()) and their samples from
// here, so a new provider brings its samples and changes no shared table.
//
//   [[maybe_unused]] const bool added = add_method_samples({
//       {"exa.search", {R"({"query":"q"})", R"({})", "Missing required parameter: 'query'",
//                       "/search", "application/json", R"({"results":[]})", R"({"results":[]})"}},
//   });
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

namespace zelk::test {

struct MethodSample {
  const char* params;           // valid params: the required parameter alone
  const char* missing_params;   // params without the required parameter
  const char* missing_message;  // the -32602 message for missing_params
  const char* path;             // the provider path the mock answers on
  const char* content_type;     // of the provider's answer
  const char* answer;           // a 2xx provider body...
  const char* result;           // ...and the result the method maps it to
};

// Adds samples by method name (once each); true, for a namespace-scope initializer.
bool add_method_samples(std::initializer_list<std::pair<std::string_view, MethodSample>> samples);

// The sample added for `method`; null when there is none.
const MethodSample* method_sample(std::string_view method);

}  // namespace zelk::test
