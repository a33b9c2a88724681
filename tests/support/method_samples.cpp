#include "support/method_samples.hpp"

#include <cassert>
#include <map>
#include <string>

namespace zelk::test {

namespace {
// Made on first use: the samples are added by initializers of other files, in no set order.
std::map<std::string, MethodSample, std::less<>>& samples() {
  static std::map<std::string, MethodSample, std::less<>> by_method;
  return by_method;
}
}  // namespace

bool add_method_samples(std::initializer_list<std::pair<std::string_view, MethodSample>> added) {
  for (const auto& [method, sample] : added) {
    [[maybe_unused]] const bool fresh = samples().emplace(std::string(method), sample).second;
    assert(fresh && "a method's sample is added once");
  }
  return true;
}

const MethodSample* method_sample(std::string_view method) {
  auto found = samples().find(method);
  return found == samples().end() ? nullptr : &found->second;
}

}  // namespace zelk::test
