#include "mcp/broker_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <utility>

#include "core/providers.hpp"
#include "core/socket_paths.hpp"

namespace zelk::mcp {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t max_body = 64 << 20;     // a broker's answer body, at most
constexpr std::size_t max_idle = 8;            // kept connections per service
constexpr std::size_t answer_room = 64 << 10;  // a read buffer's room for a usual answer

}  // namespace

void PendingRequest::cancel() {
  cancelled_ = true;
  if (socket_) socket_->close();
}

BrokerClient::BrokerClient(asio::io_context& io, const std::string& socket_base,
                           const std::vector<std::string>& services)
    : io_(io) {
  for (const auto& name : services) {
    const std::string service(service_name(name));
    assert(!service.empty());
    endpoints_.push_back(Endpoint{service, socket_path(socket_base, service), {}});
  }
}

// A kept connection that the broker closed while idle fails before any answer arrives; the
// request is then sent once more on a new one.
asio::awaitable<BrokerReply> BrokerClient::post(std::size_t index, std::string_view method,
                                                const json::Value& params,
                                                PendingRequest& pending) {
  using Kind = BrokerReply::Kind;
  Endpoint& endpoint = endpoints_[index];
  // The request as one buffer, written with one call: the bytes Beast's serializer would send
  // for these fields. The body is written in place behind the head, and its length put in
  // front of it once known; the room reserved first holds a usual request whole.
  std::string request;
  request.reserve(256);
  request = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const std::size_t head = request.size();
  request += "{\"id\":";
  request += std::to_string(next_id_++);
  request += ",\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string(request, method);
  request += ",\"params\":";
  json::write_to(request, params);
  request += '}';
  constexpr std::string_view length_name = "Content-Length: ";
  char length[48];
  length_name.copy(length, length_name.size());
  char* end =
      std::to_chars(length + length_name.size(), length + sizeof length - 4, request.size() - head)
          .ptr;
  end = std::copy_n("\r\n\r\n", 4, end);
  request.insert(head, length, static_cast<std::size_t>(end - length));

  auto unreachable = [&](const std::string& why) {
    return BrokerReply{Kind::Unreachable, 0,
                       endpoint.service + " cannot be reached at " + endpoint.path +
                           ": the broker is not running or not reachable (" + why + ")"};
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
      if (pending.cancelled_) co_return BrokerReply{Kind::Cancelled, 0, {}};
      if (ec) co_return unreachable(ec.message());
    }
    pending.socket_ = &socket;
    // The request usually fits the socket's buffer: sent at once, with no operation on the loop
    // to complete; what it does not take goes through the loop.
    boost::system::error_code write_ec;
    const ssize_t sent =
        ::send(socket.native_handle(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      write_ec.assign(errno, boost::system::system_category());
    } else if (static_cast<std::size_t>(sent) != request.size()) {
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      std::tie(write_ec, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(request) + done, use_tuple);
    }
    // Room for a typical answer up front: Beast reads no more than the buffer's free space at a
    // time, and a fresh buffer starts at 512 bytes, so a few kB would take several reads. The
    // room of the last answer's buffer is taken over when no other request holds it.
    boost::beast::flat_buffer buffer = std::exchange(spare_buffer_, {});
    buffer.clear();
    buffer.reserve(answer_room);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    boost::system::error_code ec = write_ec;
    if (!ec)
      std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, use_tuple);
    buffer.clear();
    if (buffer.capacity() <= answer_room) spare_buffer_ = std::move(buffer);
    pending.socket_ = nullptr;
    if (pending.cancelled_) co_return BrokerReply{Kind::Cancelled, 0, {}};
    if (ec) {
      if (reused && !parser.got_some()) continue;
      co_return BrokerReply{Kind::Failed, 0,
                            "the connection to " + endpoint.service + " at " + endpoint.path +
                                " failed: " + ec.message()};
    }
    auto& message = parser.get();
    BrokerReply response{Kind::Received, message.result_int(), std::move(message.body())};
    if (message.keep_alive() && endpoint.idle.size() < max_idle)
      endpoint.idle.push_back(std::move(socket));
    co_return response;
  }
}

}  // namespace zelk::mcp
