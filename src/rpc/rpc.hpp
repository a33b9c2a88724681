// The JSON-RPC layer of a service's /rpc route: the body decoded into a request, the method run
// (rpc.discover or the service's own), the key kept out of the answer, the envelope written and
// the call's log lines. The HTTP layer hands it a body and gets back the bytes to write, at once
// or once the call has waited.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "rpc/outcome.hpp"

namespace zelk::rpc {

// The outcome of a call that waited on a provider, with the provider's HTTP status once one
// answered (for the call's log lines) and the provider calls sent for it (for its record).
struct Settled {
  Outcome outcome;
  unsigned provider_status = 0;
  int sent = 0;
  // The service's own mark for the call's record, when it made one before sending (0: none);
  // handed back to its meter.
  std::uint64_t ticket = 0;
};

// What a method yields: its outcome at once, or an operation to await. A hang-up of the caller
// cancels the operation; it must hold nothing of the params it was made from.
using Call = std::variant<Outcome, boost::asio::awaitable<Settled>>;

// A service's own methods: the method name and params in, a call out. Names it does not serve
// give -32601 (see method_not_found). `caller_uid` is the connection's peer.
using Handler = std::function<Call(std::string_view method, const json::Value& params,
                                   std::uint32_t caller_uid)>;

// How a call of a service's own methods (not rpc.discover) ended.
struct CallRecord {
  std::string_view method;           // as the caller sent it
  std::optional<std::int64_t> code;  // 0 for a result, the failure's code; nullopt: hung up
  unsigned provider_status = 0;      // the last provider answer's; 0 when none came
  int sent = 0;                      // provider calls sent for it
  std::int64_t micros = 0;           // from the decoded request to the written answer, when timed
  std::uint32_t caller_uid = 0;      // the connection's peer
  std::uint64_t ticket = 0;          // as the call's Settled had it
};

// What a service keeps of its calls: told how each one ended. Shared by every worker thread;
// calls reach it directly, so it synchronises itself.
class Meter {
 public:
  // `timed`: ended() is given each call's micros (the clock is read twice per call for it).
  explicit Meter(bool timed) : timed_(timed) {}
  virtual ~Meter() = default;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  bool timed() const { return timed_; }
  // Called once per call, on the connection's thread, before its answer is written.
  virtual void ended(const CallRecord& call) = 0;

 private:
  const bool timed_;
};

// A GET route of a service's own, beside the description routes (a broker's /usage): its path
// and its body, compact JSON made afresh for each request.
struct Page {
  std::string_view path;  // "/usage"
  std::function<std::string()> body;
};

// Everything one socket serves: the description routes, the service's own pages and the /rpc
// methods.
struct Service {
  const ServiceInfo& info;
  Handler handler;
  // The service's API key: never part of an answer (see redact). Empty for ping.
  std::string_view secret{};
  // Null for a service that keeps no account of its calls (ping).
  std::shared_ptr<Meter> meter{};
  std::vector<Page> pages{};  // none for ping
};

// What the /rpc route answers to a body.
struct Reply {
  unsigned status = 200;  // 400 and 422 refuse a body that is not a request, as plain text
  std::string_view content_type;
  // Set when the call waits: awaiting it writes the envelope and yields true, or yields false
  // and writes nothing when the caller's hang-up cancelled the call.
  std::optional<boost::asio::awaitable<bool>> later;
};

// Decodes `body` and runs its method for the peer `caller_uid`. The answer's text (the
// envelope, or the refusal) is written to `out` (cleared first) at once, or by `later`; `out`
// must outlive `later`.
Reply handle(const Service& service, std::string_view body, std::string& out,
             std::uint32_t caller_uid = 0);

// Appends the JSON-RPC answer for `id` (null when absent): the result envelope for a result, the
// error envelope for a failure (see core/jsonrpc.hpp).
void write_envelope(std::string& out, const std::optional<json::Value>& id, const Outcome& outcome);

// rpc.discover: the stored document parsed anew, or -32603.
Outcome discover(const ServiceInfo& info);

// Replaces each occurrence of `secret` in the outcome's texts (every string of a result, the
// message of a failure) with "[redacted]": a provider that echoes the request it got, in an
// error body or a scraped page, must not hand the key to the caller. An empty secret changes
// nothing.
void redact(Outcome& outcome, std::string_view secret);
void redact(std::string& text, std::string_view secret);

}  // namespace zelk::rpc
