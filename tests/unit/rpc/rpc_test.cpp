// The JSON-RPC layer on its own, over a service of fakes whose calls settle at once or wait on a
// timer: what is answered at once and what later, the key kept out of both, and a cancelled call
// that writes nothing.
#include "rpc/rpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::Failure;
using zelk::Outcome;
using zelk::Unexpected;
using zelk::rpc::Settled;

constexpr std::string_view key = "s3cr3t-key";

const zelk::ServiceInfo info{.name = "zelk_broker_fake",
                             .title = "Fake",
                             .manifest_description = "fake",
                             .document = R"({"methods": [], "b": 1, "a": "s3cr3t-key"})"};

// Set once a fake call waits on its timer.
bool waiting = false;

// Settles with `outcome` after `wait`, or with a failure when cancelled first.
asio::awaitable<Settled> after(std::chrono::milliseconds wait, Outcome outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  waiting = true;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Settled{Unexpected(Failure{-32603, "Request failed: cancelled"}), 0};
  co_return Settled{std::move(outcome), 200};
}

Outcome said(std::string text) {
  zelk::json::Object o;
  o.append_sorted("said", std::move(text));
  return zelk::json::Value(std::move(o));
}

zelk::rpc::Call fake(std::string_view method, const zelk::json::Value& params, std::uint32_t) {
  if (method == "now.echo") return Outcome(params);
  if (method == "now.fail") return Unexpected(Failure{-32602, "bad key s3cr3t-key"});
  if (method == "later.ok") return after(1ms, said("key=s3cr3t-key"));
  if (method == "later.fail")
    return after(1ms, Unexpected(Failure{-32603, "API error: 500 - s3cr3t-key"}));
  if (method == "later.forever") return after(1h, said("never"));
  return Unexpected(zelk::method_not_found(method));
}

const zelk::rpc::Service service{info, fake, key};

TEST(RpcLayer, AnswersAtOnceWhatNeedsNoWaiting) {
  struct Case {
    const char* body;
    unsigned status;
    const char* text;  // the whole answer, or the start of a refusal
  };
  const Case cases[] = {
      {R"({"method":"now.echo","id":1,"params":{"b":[1],"a":"x"}})", 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"a":"x","b":[1]}})"},
      {R"({"method":"now.echo","params":"s3cr3t-key"})", 200,
       R"({"id":null,"jsonrpc":"2.0","result":"[redacted]"})"},
      {R"({"method":"now.fail","id":"c"})", 200,
       R"({"error":{"code":-32602,"message":"bad key [redacted]"},"id":"c","jsonrpc":"2.0"})"},
      {R"({"method":"rpc.discover","id":2})", 200,
       R"({"id":2,"jsonrpc":"2.0","result":{"a":"[redacted]","b":1,"methods":[]}})"},
      {R"({"method":"later.ok ","id":3})", 200,
       R"({"error":{"code":-32601,"message":"Method not found: later.ok "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":)", 400, "Failed to parse the request body as JSON: "},
      {R"({"id":1})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    zelk::rpc::Reply reply = zelk::rpc::handle(service, c.body, out);
    EXPECT_FALSE(reply.later);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type,
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    if (c.status == 200)
      EXPECT_EQ(out, c.text);
    else
      EXPECT_TRUE(out.starts_with(c.text)) << out;
  }
}

// Runs `later` on a loop of its own; with `cancel`, the call is cancelled once it waits.
std::optional<bool> run_later(asio::awaitable<bool> later, bool cancel) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<bool> written;
  waiting = false;
  asio::co_spawn(io, std::move(later),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool w) {
                   if (!e) written = w;
                 }));
  std::function<void()> cancel_once_waiting = [&] {
    if (!waiting) return asio::post(io, cancel_once_waiting);
    signal.emit(asio::cancellation_type::terminal);
  };
  if (cancel) asio::post(io, cancel_once_waiting);
  io.run_for(30s);
  return written;
}

TEST(RpcLayer, AnswersLaterWhatWaitsAndNothingWhenCancelled) {
  struct Case {
    const char* body;
    bool cancel;
    const char* text;  // written once the call settles; empty when cancelled
  };
  const Case cases[] = {
      {R"({"method":"later.ok","id":4})", false,
       R"({"id":4,"jsonrpc":"2.0","result":{"said":"key=[redacted]"}})"},
      {R"({"method":"later.fail","id":[5]})", false,
       R"({"error":{"code":-32603,"message":"API error: 500 - [redacted]"},"id":[5],"jsonrpc":"2.0"})"},
      {R"({"method":"later.forever","id":6})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string out;
    zelk::rpc::Reply reply = zelk::rpc::handle(service, c.body, out);
    ASSERT_TRUE(reply.later);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(out, "");  // nothing until the call settles
    EXPECT_EQ(run_later(std::move(*reply.later), c.cancel), !c.cancel);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
