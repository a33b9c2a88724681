// The counts of a service's calls.
#include "usage/tally.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace zelk::usage {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

void Tally::ended(std::optional<std::int64_t> code) {
  if (!code) {
    cancelled_.fetch_add(1, relaxed);
  } else if (*code == 0) {
    ok_.fetch_add(1, relaxed);
  } else {
    auto at = std::find(codes.begin(), codes.end(), *code);
    assert(at != codes.end());
    if (at != codes.end())
      failed_[static_cast<std::size_t>(at - codes.begin())].fetch_add(1, relaxed);
  }
}

void Tally::answered(unsigned status) {
  [[maybe_unused]] auto before = in_flight_.fetch_sub(1, relaxed);
  assert(before > 0);
  if (status > 0 && status < statuses_.size()) statuses_[status].fetch_add(1, relaxed);
}

json::Value Tally::outcomes() const {
  json::Object out;
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (auto n = failed_[i].load(relaxed)) out.set(std::to_string(codes[i]), n);
  if (auto n = cancelled_.load(relaxed)) out.set("cancelled", n);
  if (auto n = ok_.load(relaxed)) out.set("ok", n);
  return out;
}

json::Value Tally::provider_statuses() const {
  json::Object out;
  for (std::size_t status = 0; status < statuses_.size(); ++status)
    if (auto n = statuses_[status].load(relaxed)) out.set(std::to_string(status), n);
  return out;
}

}  // namespace zelk::usage
