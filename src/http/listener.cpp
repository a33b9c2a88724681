// The listener of one service's socket: the directory checked, the socket bound, connections
// accepted for ever and each handed to a worker loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "http/server.hpp"

namespace zelk::http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;

namespace {

// Accept failures that pass once other connections end: out of descriptors (the process's or
// the system's) or of kernel memory. Any other failure ends the listener.
bool accept_failure_passes(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

constexpr std::chrono::milliseconds accept_pause{100};
// Connections of a service with an own loop that are placed there before the rest spread out.
constexpr std::size_t own_loop_connections = 64;

}  // namespace

awaitable<ListenerError> serve_socket(std::string name, std::string path,
                                      std::shared_ptr<const rpc::Service> service, Workers& workers,
                                      std::optional<std::size_t> own_loop) {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    bool made = fs::create_directories(p.parent_path(), ec);
    if (ec) co_return ListenerError{os_error_text(ec.value())};
    // One made here keeps the mode the umask gives it; one found is checked again, since it may
    // have been made by someone else after the check at start.
    if (!made)
      if (auto unsafe = unsafe_dir(p.parent_path().string(), "socket directory"))
        co_return ListenerError{*unsafe};
  }
  ::unlink(path.c_str());  // a stale socket from an earlier run; the outcome does not matter

  if (path.find('\0') != std::string::npos)
    co_return ListenerError{"paths must not contain interior null bytes"};
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    co_return ListenerError{"path must be shorter than SUN_LEN"};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return ListenerError{os_error_text(errno)};
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) < 0 ||
      ::listen(fd, INT_MAX) < 0) {  // the kernel caps the backlog at its own maximum
    int err = errno;
    ::close(fd);
    co_return ListenerError{os_error_text(err)};
  }
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ListenerError{os_error_text(ec.value())};
  }
  log::write(log::Level::Info, "zelk_broker_server", name + " listening on " + path);

  // The service's connections open now, counted down by each connection's end.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  bool pausing = false;  // accepts are failing for want of descriptors or memory
  std::optional<asio::steady_timer> pause;
  for (;;) {
    // Each connection goes to a worker loop and stays there: the service's own loop while it is
    // quiet, else the next one.
    const bool on_own_loop =
        own_loop && open->load(std::memory_order_relaxed) < own_loop_connections;
    Socket sock(on_own_loop ? workers.at(*own_loop) : workers.next());
    co_await acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec && accept_failure_passes(ec)) {
      // Out of descriptors or memory: the next accept would fail the same way at once. Waiting
      // connections stay queued in the backlog while other connections end and free some.
      if (!pausing)
        log::write(log::Level::Error, "zelk_broker_server",
                   name + " cannot accept connections: " + os_error_text(ec.value()) +
                       "; retrying every 100 ms");
      pausing = true;
      if (!pause) pause.emplace(executor);
      pause->expires_after(accept_pause);
      co_await pause->async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (ec) co_return ListenerError{os_error_text(ec.value())};
    pausing = false;
    open->fetch_add(1, std::memory_order_relaxed);
    serve_connection(std::move(sock), service,
                     [open](std::exception_ptr) { open->fetch_sub(1, std::memory_order_relaxed); });
  }
}

}  // namespace zelk::http
