#include "core/workers.hpp"

#include <algorithm>
#include <thread>

namespace zelk {

namespace asio = boost::asio;

Workers::Workers(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::any_io_executor Workers::next() {
  return at(next_.fetch_add(1, std::memory_order_relaxed));
}

std::vector<asio::any_io_executor> Workers::executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& loop : loops_) out.push_back(loop->get_executor());
  return out;
}

void Workers::start() {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    std::thread([l = loops_[i].get()] { l->run(); }).detach();
}

}  // namespace zelk
