// HTTP/1.1 serving of one service on a Unix-domain socket: the listener (listener.cpp) and each
// connection's loop of read, route, write, keep-alive (connection.cpp), with routing (routes.*),
// request reading (request_reading.*), hang-up watching (hang_up.*) and responses (response.*)
// in files of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/workers.hpp"
#include "http/response.hpp"
#include "rpc/rpc.hpp"

namespace zelk::http {

// Why a listener ended: an operating-system error or a socket path error, as text.
struct ListenerError {
  std::string message;  // "Address already in use (os error 98)"
};

// Prepares the socket (parent directories, stale file removed, bound, listening), logs one
// line, then accepts connections for ever, each served by a coroutine of its own. Completes
// only with the error that ended it.
//
// `own_loop`, when given, is the worker loop the service's calls run on (a broker's HTTPS client).
// While the service has few connections open they are placed there, so that a call never
// changes threads: at low load a hand-over wakes a sleeping thread, which costs more than the
// rest of the call. Past that they go round robin, so that a burst's reading, decoding and
// answering use every loop.
boost::asio::awaitable<ListenerError> serve_socket(std::string name, std::string path,
                                                   std::shared_ptr<const rpc::Service> service,
                                                   Workers& workers,
                                                   std::optional<std::size_t> own_loop = {});

// Starts serving one accepted connection on its socket's executor, until the client is done
// (also the fuzzers' way in). `done`, when given, is called at the end with what the serving
// coroutine threw, if anything.
void serve_connection(boost::asio::local::stream_protocol::socket sock,
                      std::shared_ptr<const rpc::Service> service,
                      std::function<void(std::exception_ptr)> done = {});

}  // namespace zelk::http
