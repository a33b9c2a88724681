// The load: many keep-alive client connections on one thread, each a loop of sessions of 1..64
// requests to one service drawn from the plan, every answer checked against the plan's
// expectation; some clients walk away mid-request or while a slow broker call runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "plan.hpp"
#include "servers.hpp"

namespace zelk::soak {

struct Response {
  unsigned status = 0;
  std::string content_type, allow, body;
  bool has_content_type = false, has_allow = false, keep_alive = true;
};

struct Failure {
  std::string case_name, request, detail;
};

struct Run {
  Run(const Options& o, const Plan& p, Instance* i) : opt(o), plan(p), instances(i) {}
  const Options& opt;
  const Plan& plan;
  Instance* instances;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::uint64_t wrong = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t hangups = 0, half_requests = 0, reconnects = 0;
  std::map<std::string, std::uint64_t> per_case, wrong_per_case;
  std::vector<Failure> failures;         // the first few, in full
  std::vector<std::uint64_t> timed_out;  // ids of requests that got no answer in time
  Clock::time_point deadline;
  std::chrono::milliseconds request_timeout{15000};
  std::function<void(std::uint64_t)> on_done;  // called with the running count
  bool stopped_early = false;
};

// Runs --connections clients on the calling thread until --requests are made or the deadline
// passes.
void drive(Run& run);

// One request outside the run, for the reference documents.
std::optional<Response> fetch(const std::string& path, const std::string& bytes);

// `s` with line breaks and control bytes escaped, cut after `limit` bytes.
std::string printable(std::string_view s, std::size_t limit = 400);

}  // namespace zelk::soak
