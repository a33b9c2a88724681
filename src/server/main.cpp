// The broker server: six JSON-RPC services, each on its own Unix socket.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/byte_caps.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/socket_paths.hpp"
#include "http/server.hpp"
#include "rpc/outcome.hpp"
#include "server/heap.hpp"
#include "server/services.hpp"
#include "usage/ledger.hpp"

namespace asio = boost::asio;

namespace {

// Worker threads: one per CPU this process may run on.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Gives freed heap pages back to the system every ten seconds. malloc keeps what it has freed
// for reuse, so without this a long-running server's resident size follows the most it ever
// held at once (a burst, an unlucky mix of large bodies) rather than what it holds.
asio::awaitable<void> return_free_memory() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    malloc_trim(0);
  }
}

// Raises the soft limit on open descriptors to the hard limit: each call waiting on a provider
// holds two, and the usual soft limit of 1,024 would cap the server at about 500 such calls.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  zelk::log::write(
      zelk::log::Level::Debug, "zelk_broker_server",
      "open file limit " + (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                            : std::to_string(limit.rlim_cur)));
}

// With a ledger open, SIGTERM, SIGINT and SIGHUP first write the rows not yet written (waiting
// at most 2 s for a file someone else has locked), then end the process as the signal would
// have (the exit status a supervisor sees is unchanged). `stops` is blocked in every thread;
// this thread takes the signal, writes, and raises it again with its default action.
void stop_after_flushing(std::shared_ptr<zelk::ledger::Store> ledger, sigset_t stops) {
  std::thread([ledger = std::move(ledger), stops] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    ledger->stop(std::chrono::seconds(2));
    std::signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action of each ends the process
  }).detach();
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace

int main() {
  zelk::tune_heap();
  std::signal(SIGPIPE, SIG_IGN);
  zelk::log::init(std::getenv("LOG_FILTER"), std::getenv("NO_COLOR"));
  raise_descriptor_limit();
  zelk::caps::set_limits_at_start();

  zelk::Workers workers(worker_count());

  const std::string base =
      zelk::socket_base_dir(std::getenv("ZELK_SOCKET_DIR"), std::getenv("HOME"));
  // Blocked while the services are built, so that no thread started meanwhile (the ledger's
  // writer) takes them; given back at once when there is no ledger to flush. One the process
  // was started ignoring stays ignored.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      sigaddset(&stops, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  auto services = zelk::build_services(workers);
  if (!services) fatal(services.error());
  const auto ledger = services->ledger;
  if (ledger)
    stop_after_flushing(ledger, stops);
  else
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

  // A socket directory that someone else owns or may write to would hand them the socket.
  for (auto& service : services->list) {
    if (auto unsafe = zelk::unsafe_dir(zelk::join_path(base, std::string(service->info.name)),
                                       "socket directory"))
      fatal("Error: " + *unsafe);
  }

  // Start every listener, then watch them strictly in table order.
  std::vector<std::future<zelk::http::ListenerError>> listeners;
  for (std::size_t i = 0; i < services->list.size(); ++i) {
    auto& service = services->list[i];
    std::string name(service->info.name);
    std::string path = zelk::socket_path(base, name);
    auto done = std::make_shared<std::promise<zelk::http::ListenerError>>();
    listeners.push_back(done->get_future());
    asio::co_spawn(workers.at(0),
                   zelk::http::serve_socket(name, std::move(path), std::move(service), workers,
                                            services->own_loops[i]),
                   [done, name](std::exception_ptr e, zelk::http::ListenerError err) {
                     if (e) err.message = "listener task of " + name + " ended abnormally";
                     done->set_value(std::move(err));
                   });
  }
  services->list.clear();
  asio::co_spawn(workers.at(0), return_free_memory(), asio::detached);

  workers.start();

  for (auto& listener : listeners) {
    zelk::http::ListenerError err = listener.get();
    if (ledger) ledger->stop(std::chrono::seconds(2));
    std::fprintf(stderr, "Error: %s\n", err.message.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::_Exit(0);
}
