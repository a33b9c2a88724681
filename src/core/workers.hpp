// The event loops of the process: one io_context per worker thread, so a connection lives on
// one thread and its work needs no locking or hand-over between threads.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace zelk {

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

}  // namespace zelk
