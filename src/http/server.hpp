// HTTP/1.1 serving of one service on a Unix-domain socket.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/private_dir.hpp"
#include "rpc/rpc.hpp"

namespace zelk::http {

// Why a listener ended: an operating-system error or a socket path error, as text.
struct ListenerError {
  std::string message;  // "Address already in use (os error 98)"
};

// The event loops of the process: one io_context per worker thread, so a connection lives on
// one thread and its work needs no locking or hand-over between threads.
class Workers {
 public:
  explicit Workers(unsigned count);
  // The loop for the next connection, round robin.
  boost::asio::any_io_executor next();
  boost::asio::any_io_executor at(std::size_t i) {
    return loops_[i % loops_.size()]->get_executor();
  }
  // One executor per loop, in loop order.
  std::vector<boost::asio::any_io_executor> executors();
  // Runs every loop on a thread of its own (the calling thread is not used).
  void start();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// Prepares the socket (parent directories, stale file removed, bound, listening), logs one
// line, then accepts connections for ever, each served by a coroutine of its own. Completes
// only with the error that ended it.
boost::asio::awaitable<ListenerError> serve_socket(std::string name, std::string path,
                                                   std::shared_ptr<const rpc::Service> service,
                                                   Workers& workers);

// Starts serving one accepted connection on its socket's executor, until the client is done
// (also the fuzzers' way in). `done`, when given, is called at the end with what the serving
// coroutine threw, if anything.
void serve_connection(boost::asio::local::stream_protocol::socket sock,
                      std::shared_ptr<const rpc::Service> service,
                      std::function<void(std::exception_ptr)> done = {});

// The current time as an HTTP date ("Thu, 17 Dec 2026 01:02:03 GMT"), formatted once a second.
std::string_view http_date();

}  // namespace zelk::http
