// The counts of one service's calls since start, as GET /usage shows them: how each /rpc call
// ended, each provider answer by status, and the provider exchanges in flight.
//
// Every worker thread counts into the same tally, and the server counts every call whatever is
// configured, so counting is a relaxed atomic increment and nothing else: no lock, no
// allocation. Reading is for /usage only and may see a call half counted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace zelk::usage {

class Tally {
 public:
  // A call ended: `code` is 0 for a result, the failure's JSON-RPC code, or nullopt when its
  // caller hung up first.
  void ended(std::optional<std::int64_t> code);
  // A provider exchange starts, and ends with the provider's status (0: no answer came).
  void sending() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void answered(unsigned status);

  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // {"-32603":2,"cancelled":1,"ok":120}: the ways calls ended so far, each with its count.
  json::Value outcomes() const;
  // {"200":120,"429":1}: the provider answers so far by status.
  json::Value provider_statuses() const;

 private:
  using Count = std::atomic<std::uint64_t>;
  // The codes a call can end with (JSON-RPC's own; this server answers no other), each with a
  // counter of its own.
  static constexpr std::array<std::int64_t, 5> codes = {-32700, -32603, -32602, -32601, -32600};

  Count ok_{0};
  Count cancelled_{0};
  std::array<Count, codes.size()> failed_{};
  std::array<Count, 1000> statuses_{};  // by the status's three digits
  Count in_flight_{0};
};

}  // namespace zelk::usage
