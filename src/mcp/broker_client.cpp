#include "mcp/broker_client.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cassert>
#include <tuple>
#include <utility>

#include "core/socket_paths.hpp"

namespace zelk::mcp {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t max_body = 64 << 20;  // a broker's answer body, at most
constexpr std::size_t max_idle = 8;         // kept connections per service

}  // namespace

void PendingRequest::cancel() {
  cancelled_ = true;
  if (socket_) socket_->close();
}

BrokerClient::BrokerClient(asio::io_context& io, const std::string& socket_base,
                           const std::vector<std::string>& services)
    : io_(io) {
  for (const auto& name : services)
    endpoints_.push_back(Endpoint{name, socket_path(socket_base, "zelk_broker_" + name), {}});
}

// A kept connection that the broker closed while idle fails before any answer arrives; the
// request is then sent once more on a new one.
asio::awaitable<BrokerResponse> BrokerClient::post(std::size_t index, std::string_view method,
                                                   const json::Value& params,
                                                   PendingRequest& pending) {
  using Kind = BrokerResponse::Kind;
  Endpoint& endpoint = endpoints_[index];
  // The request as one buffer, written with one call: the bytes Beast's serializer would send
  // for these fields, without building the message and its field list.
  std::string body = "{\"id\":" + std::to_string(next_id_++) + ",\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string(body, method);
  body += ",\"params\":";
  json::write_to(body, params);
  body += '}';
  std::string request =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  request += body;

  auto unreachable = [&](const std::string& why) {
    return BrokerResponse{Kind::Unreachable, 0,
                          "zelk_broker_" + endpoint.name + " cannot be reached at " +
                              endpoint.path + ": the broker is not running or not reachable (" +
                              why + ")"};
  };
  for (int attempt = 0;; ++attempt) {
    assert(attempt < 2);
    const bool reused = attempt == 0 && !endpoint.idle.empty();
    UnixSocket socket(io_);
    if (reused) {
      socket = std::move(endpoint.idle.back());
      endpoint.idle.pop_back();
    } else {
      if (endpoint.path.size() >= sizeof(sockaddr_un::sun_path))
        co_return unreachable("the socket path is too long");
      pending.socket_ = &socket;
      auto [ec] = co_await socket.async_connect(
          asio::local::stream_protocol::endpoint(endpoint.path), use_tuple);
      pending.socket_ = nullptr;
      if (pending.cancelled_) co_return BrokerResponse{Kind::Cancelled, 0, {}};
      if (ec) co_return unreachable(ec.message());
    }
    pending.socket_ = &socket;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    // Room for a typical answer up front: Beast reads no more than the buffer's free space at a
    // time, and a fresh buffer starts at 512 bytes, so a few kB would take several reads.
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 << 10);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    boost::system::error_code ec = write_ec;
    if (!ec)
      std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, use_tuple);
    pending.socket_ = nullptr;
    if (pending.cancelled_) co_return BrokerResponse{Kind::Cancelled, 0, {}};
    if (ec) {
      if (reused && !parser.got_some()) continue;
      co_return BrokerResponse{Kind::Failed, 0,
                               "the connection to zelk_broker_" + endpoint.name + " at " +
                                   endpoint.path + " failed: " + ec.message()};
    }
    auto& message = parser.get();
    BrokerResponse response{Kind::Received, message.result_int(), std::move(message.body())};
    if (message.keep_alive() && endpoint.idle.size() < max_idle)
      endpoint.idle.push_back(std::move(socket));
    co_return response;
  }
}

}  // namespace zelk::mcp
