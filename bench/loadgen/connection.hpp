// The connections of a run and the workers that own them: each worker thread runs one
// io_context over its share of the connections; a connection keeps its requests in flight and
// frames the answers by content-length straight out of its buffer, allocating nothing per
// request in the steady state.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"
#include "stats.hpp"

namespace zelk::loadgen {

namespace asio = boost::asio;

// What every connection of a run reads: the options, the request bytes and the clock marks.
struct Shared {
  const Options* o = nullptr;
  std::string requests;  // the request, repeated `pipeline` times (or per_conn times)
  std::size_t request_len = 0;
  Clock::time_point start{}, measure_start{}, measure_end{};
};

class Worker;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void start() = 0;
};

class Worker {
 public:
  explicit Worker(const Shared& shared) : shared(shared), io(1) {}
  const Shared& shared;
  asio::io_context io;
  std::vector<std::unique_ptr<ConnBase>> conns;
  Stats stats;
  std::uint64_t expected = 0;  // burst mode: answers awaited by this worker
  std::size_t dead = 0;

  void answered(Clock::time_point now) {
    ++stats.answered;
    stats.last_answer = now;
    if (shared.o->per_conn > 0 && stats.answered >= expected) io.stop();
  }
  // `abandoned`: the requests of the connection that will never be answered now.
  void connection_gone(std::uint64_t abandoned) {
    ++stats.io_errors;
    expected = expected > abandoned ? expected - abandoned : 0;
    if (++dead == conns.size()) io.stop();
    if (shared.o->per_conn > 0 && stats.answered >= expected) io.stop();
  }
};

// A connection of `w` over the open stream `s`, for the streams a run uses: a Unix or TCP socket,
// or TLS over TCP. It sends once started.
template <class Stream>
std::unique_ptr<ConnBase> make_connection(Worker& w, Stream s);

}  // namespace zelk::loadgen
