// The bridge's client of the broker sockets: one JSON-RPC request at a time as POST /rpc on a
// connection to a service's Unix socket, the connections kept per service for reuse.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zelk::mcp {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// A host's request while it waits on a broker. Cancelling it closes the broker connection in
// use, which is what makes the broker give up the provider call.
class PendingRequest {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  friend class BrokerClient;
  bool cancelled_ = false;
  UnixSocket* socket_ = nullptr;  // the broker connection in use, while there is one
};

// How one POST /rpc to a broker ended: the broker's HTTP status and body, or why there are none.
struct BrokerReply {
  enum class Kind { Received, Unreachable, Failed, Cancelled };
  Kind kind;
  unsigned status = 0;  // Received: the HTTP status
  std::string text;     // Received: the body; Unreachable and Failed: what to tell the model
};

// Posts to the broker services' sockets from the bridge's one event loop.
class BrokerClient {
 public:
  // One endpoint per name of `services` ("exa"), in that order, at
  // <socket_base>/zelk_broker_<name>/rpc.sock.
  BrokerClient(boost::asio::io_context& io, const std::string& socket_base,
               const std::vector<std::string>& services);

  // The socket of the service at `index`.
  const std::string& path(std::size_t index) const { return endpoints_[index].path; }

  // Posts {"id","jsonrpc","method","params"} to the service at `index`, on a kept connection
  // or a new one, and reads the answer; `pending` may cancel it meanwhile.
  boost::asio::awaitable<BrokerReply> post(std::size_t index, std::string_view method,
                                           const json::Value& params, PendingRequest& pending);

 private:
  struct Endpoint {
    std::string service;           // "zelk_broker_exa"
    std::string path;              // its socket
    std::vector<UnixSocket> idle;  // connections kept for reuse
  };

  boost::asio::io_context& io_;
  std::vector<Endpoint> endpoints_;
  std::uint64_t next_id_ = 1;               // the id of the next request, over every service
  boost::beast::flat_buffer spare_buffer_;  // the room of a finished read, for the next one
};

}  // namespace zelk::mcp
