// The mix of requests and what the server must answer to each: per service, the description
// routes, refusals and JSON-RPC framing they all share, and each broker method against every
// failure the stand-in providers act out; on the fault instance, the one way each call ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "providers.hpp"
#include "servers.hpp"

namespace zelk::soak {

// POST /rpc with `body`; no Content-Type header when `content_type` is empty.
std::string rpc_http(std::string_view body, std::string_view content_type = "application/json");
// A JSON-RPC request; no params member when `params` is empty.
std::string call(std::uint64_t id, std::string_view method, std::string_view params);

struct Expect {
  unsigned status = 200;
  std::string content_type;  // "" : no content-type header
  std::string allow;         // "" : no allow header
  std::string body;          // exact, unless `shape` is set
  std::function<bool(std::string_view)> shape;
  bool closes = false;  // the server must close after this answer
};

enum class Special { None, HalfRequest, Hangup };

struct Case {
  std::string name;
  unsigned weight = 1;
  bool head = false;
  Special special = Special::None;
  std::function<std::string(std::uint64_t id)> request;
  std::function<Expect(std::uint64_t id)> expect;
};

// A draw among weighted items: item i comes up with probability weight(i) / total.
struct Weights {
  std::vector<unsigned> cumulative;
  unsigned total = 0;
  void add(unsigned weight) { cumulative.push_back(total += weight); }
  // The index drawn by the random number `r`.
  std::size_t pick(std::uint64_t r) const {
    unsigned x = static_cast<unsigned>(r % total);
    std::size_t i = 0;
    while (cumulative[i] <= x) ++i;
    return i;
  }
};

struct Target {
  int instance;  // 0 main, 1 fault
  int svc;
  unsigned weight;
  std::vector<Case> cases;
  Weights weights;  // of the cases
  void seal() {
    weights = {};
    for (auto& c : cases) weights.add(c.weight);
  }
  const Case& pick(std::uint64_t r) const { return cases[weights.pick(r)]; }
};

// The reference description documents, fetched once from each instance at start.
struct References {
  std::string openrpc[2][SvcCount];
  std::string discover_tail[2][SvcCount];  // rpc.discover's answer after `{"id":0`
};

struct Plan {
  std::vector<Target> targets;
  Weights weights;  // of the targets
  void seal() {
    weights = {};
    for (auto& t : targets) {
      t.seal();
      weights.add(t.weight);
    }
  }
  const Target& pick(std::uint64_t r) const { return targets[weights.pick(r)]; }
};

// The whole mix; the cases refer to `refs`, which must outlive the plan.
Plan make_plan(const References& refs, const Origins& o);

}  // namespace zelk::soak
