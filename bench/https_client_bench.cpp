// 1,000 concurrent requests through one Client against a mock provider (plain http on loopback,
// in a child process so that its memory is not counted) that holds every answer for 1 s.
// Reports wall time per batch, the process's thread count before and while the batch is in
// flight, and the resident memory each in-flight request costs.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https/client.hpp"
#include "support/probes.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int in_flight = 1000;
std::string origin;

// The stand-in provider: keep-alive HTTP/1.1, every answer held for one second.
asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, token);
    if (ec) co_return;
    asio::steady_timer timer(socket.get_executor(), 1s);
    co_await timer.async_wait(token);
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(answer), token);
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_all(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

void BM_ConcurrentDelayedRequests(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  auto client = *zelk::https::Client::create(io.get_executor(), {.origin = origin});

  long threads_before = 0, threads_during = 0, rss_growth_cold = -1, rss_growth_warm = 0;
  int failures = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, done = 0;
    const zelk::test::ProcStatus before = zelk::test::self_proc_status();
    threads_before = before.threads;
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            {
              std::lock_guard lock(m);
              ++started;
            }
            cv.notify_all();
            zelk::https::Request r{zelk::https::Request::Method::Get,
                                   origin + "/slow?i=" + std::to_string(i),
                                   {{"X-Api-Key", "k"}},
                                   {}};
            auto whole = co_await client->fetch(std::move(r), asio::use_awaitable);
            bool ok = whole && whole->status == 200 && whole->body.has_value();
            std::lock_guard lock(m);
            if (!ok) ++failures;
            ++done;
            cv.notify_all();
          },
          asio::detached);
    }
    {
      // Sample while everything is in flight: the answers are held for a second.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return started == in_flight; });
    }
    std::this_thread::sleep_for(500ms);
    const zelk::test::ProcStatus during = zelk::test::self_proc_status();
    threads_during = during.threads;
    long growth = during.vm_rss_kb - before.vm_rss_kb;
    // The first batch opens the connections; later ones reuse them and the memory they left.
    (rss_growth_cold < 0 ? rss_growth_cold : rss_growth_warm) = growth;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done == in_flight; });
  }
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_in_flight"] = static_cast<double>(threads_during);
  state.counters["rss_kb_per_req_cold"] =
      static_cast<double>(rss_growth_cold) / static_cast<double>(in_flight);
  state.counters["rss_kb_per_req_warm"] =
      static_cast<double>(rss_growth_warm) / static_cast<double>(in_flight);
  state.counters["failures"] = failures;
  client.reset();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
}
BENCHMARK(BM_ConcurrentDelayedRequests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The mock provider lives in a child process; it reports its port through a pipe and ends
  // when the parent closes the other pipe.
  int port_pipe[2], life_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(port_pipe[0]);
    close(life_pipe[1]);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}, true);
    acceptor.listen(4096);
    std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_all(std::move(acceptor)), asio::detached);
    std::thread server([&] { io.run(); });
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(life_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(life_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  origin = "http://127.0.0.1:" + std::to_string(port);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(life_pipe[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
