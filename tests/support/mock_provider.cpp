#include "support/mock_provider.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <cctype>

#include "core/status_text.hpp"
#include "https/client.hpp"
#include "support/test_ca.hpp"

namespace zelk::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

tcp::socket& raw(tcp::socket& s) {
  return s;
}
tcp::socket& raw(asio::ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

}  // namespace

Answer Answer::of(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::with_header(std::string name, std::string value) const {
  Answer a = *this;
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}

Answer Answer::delayed(std::chrono::milliseconds d) const {
  Answer a = *this;
  a.delay = d;
  return a;
}

Answer Answer::cut_before_head() const {
  Answer a = *this;
  a.cut = Cut::BeforeHead;
  return a;
}

Answer Answer::cut_mid_body() const {
  Answer a = *this;
  a.cut = Cut::MidBody;
  return a;
}

Answer Answer::trickled(std::size_t bytes, std::chrono::milliseconds interval) const {
  Answer a = *this;
  a.trickle_bytes = bytes;
  a.trickle_interval = interval;
  return a;
}

Answer Answer::repeated_endlessly() const {
  assert(!body.empty());  // an empty chunk would end the body
  Answer a = *this;
  a.endless = true;
  return a;
}

Answer Answer::preceded_by(unsigned interim_status, Headers headers) const {
  assert(interim_status >= 100 && interim_status < 200);
  Answer a = *this;
  a.interim.push_back({interim_status, std::move(headers)});
  return a;
}

Answer Answer::closing(Close how, std::chrono::milliseconds after) const {
  Answer a = *this;
  a.close = how;
  a.close_after = after;
  return a;
}

Answer Answer::verbatim(std::string bytes) {
  Answer a;
  a.raw = std::move(bytes);
  return a;
}

Answer Answer::json(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::redirect(unsigned status, std::string location) {
  Answer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Recorded::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

struct MockProvider::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Script> scripts;
  std::vector<Recorded> requests;
  std::size_t connections = 0;
  std::size_t abandoned = 0;
  std::size_t closed = 0;
  std::size_t answering = 0;  // requests received whose answer is not over yet
  std::size_t most_answering = 0;
  std::unique_ptr<asio::ssl::context> tls;

  // Counts one request as being answered for its scope.
  struct Answering {
    State& s;
    explicit Answering(State& state) : s(state) {
      std::lock_guard lock(s.mutex);
      s.most_answering = std::max(s.most_answering, ++s.answering);
    }
    ~Answering() {
      std::lock_guard lock(s.mutex);
      --s.answering;
      s.changed.notify_all();
    }
  };

  Answer answer_for(const Recorded& r) {
    Script script;
    {
      std::lock_guard lock(mutex);
      auto it = scripts.find(r.path());
      if (it != scripts.end()) script = it->second;
    }
    if (!script) return Answer::of(404);
    return script(r);
  }

  void note_abandoned() {
    std::lock_guard lock(mutex);
    ++abandoned;
    changed.notify_all();
  }

  // Waits `d`; false when the client left (its socket turned readable: a close or a reset,
  // since a client awaiting an answer sends nothing else).
  template <class Stream>
  static asio::awaitable<bool> pause(Stream& stream, std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto which = co_await (timer.async_wait(asio::use_awaitable) ||
                           raw(stream).async_wait(tcp::socket::wait_read, asio::use_awaitable));
    co_return which.index() == 0;
  }

  // A status line and its header lines, without the blank line that ends a head.
  static std::string head_of(unsigned status, const Answer::Headers& headers) {
    std::string head = "HTTP/1.1 " + zelk::status_text(status) + "\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    return head;
  }

  // Writes the answer after its delay and interim heads; false when the connection is to end
  // here (the answer was cut, the client left, or a write failed).
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, const Answer& a) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if (a.delay.count() > 0 && !co_await pause(stream, a.delay)) {
      note_abandoned();
      co_return false;
    }
    if (a.cut == Answer::Cut::BeforeHead) co_return false;
    for (const Answer::Interim& i : a.interim) {
      co_await asio::async_write(stream, asio::buffer(head_of(i.status, i.headers) + "\r\n"),
                                 token);
      if (ec) co_return false;
    }
    if (a.raw) {
      co_await asio::async_write(stream, asio::buffer(*a.raw), token);
      co_return !ec;
    }

    bool chunked = a.trickle_bytes > 0 || a.endless;
    std::string head = head_of(a.status, a.headers);
    bool has_length = std::any_of(a.headers.begin(), a.headers.end(),
                                  [](const auto& h) { return iequals(h.first, "content-length"); });
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!chunked) {
      std::string_view body = a.body;
      if (a.cut == Answer::Cut::MidBody) body = body.substr(0, body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(head + std::string(body)), token);
      co_return !ec && a.cut != Answer::Cut::MidBody;
    }
    co_await asio::async_write(stream, asio::buffer(head), token);
    if (a.endless) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
      const std::string chunk = size + a.body + "\r\n";
      while (!ec) co_await asio::async_write(stream, asio::buffer(chunk), token);
      note_abandoned();
      co_return false;
    }
    bool left = !!ec;
    std::size_t limit = a.cut == Answer::Cut::MidBody ? a.body.size() / 2 : a.body.size();
    for (std::size_t at = 0; !left && at < limit; at += a.trickle_bytes) {
      std::string_view piece = std::string_view(a.body).substr(at, a.trickle_bytes);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      co_await asio::async_write(stream, asio::buffer(size + std::string(piece) + "\r\n"), token);
      left = !!ec;
      if (!left && at + a.trickle_bytes < limit && a.trickle_interval.count() > 0) {
        left = !co_await pause(stream, a.trickle_interval);
      }
    }
    if (left) {
      note_abandoned();
      co_return false;
    }
    if (a.cut == Answer::Cut::MidBody) co_return false;
    co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), token);
    co_return !ec;
  }

  // Sends a TLS close_notify. The peer need not answer it: an idle client reads nothing, so the
  // wait for its reply is cut short.
  static asio::awaitable<void> notify_close(tcp::socket&) { co_return; }
  static asio::awaitable<void> notify_close(asio::ssl::stream<tcp::socket>& stream) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    boost::system::error_code ec;
    co_await (stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }

  // Reads into `buffer` up to the end of a request head, which stays there for the parser, and
  // returns the head's bytes as they came; empty when the connection ended first.
  template <class Stream>
  static asio::awaitable<std::string> read_head(Stream& stream, boost::beast::flat_buffer& buffer) {
    constexpr std::string_view end = "\r\n\r\n";
    for (;;) {
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (auto at = seen.find(end); at != seen.npos)
        co_return std::string(seen.substr(0, at + end.size()));
      boost::system::error_code ec;
      std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::string();
      buffer.commit(n);
    }
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      co_await stream.async_handshake(asio::ssl::stream_base::server, token);
      if (ec) co_return;
    }
    bool resumed = false;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      resumed = SSL_session_reused(stream.native_handle()) == 1;
    }
    std::size_t connection;
    {
      std::lock_guard lock(mutex);
      connection = ++connections;
      changed.notify_all();
    }
    boost::beast::flat_buffer buffer;
    Answer::Close close = Answer::Close::Fin;
    std::chrono::milliseconds close_after{0};
    for (;;) {
      std::string head = co_await read_head(stream, buffer);
      if (head.empty()) break;
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, token);
      if (ec) break;
      Recorded r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.head = std::move(head);
      for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      r.body = req.body();
      r.connection = connection;
      r.resumed = resumed;
      r.at = std::chrono::steady_clock::now();
      Answer a = answer_for(r);
      assert(!a.raw || (a.cut != Answer::Cut::MidBody && a.trickle_bytes == 0 && !a.endless));
      Answering answering_this(*this);
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(r));
        changed.notify_all();
      }
      if (!co_await answer(stream, a)) break;
      if (a.close != Answer::Close::Keep) {
        close = a.close;
        close_after = a.close_after;
        break;
      }
    }
    if (close_after.count() > 0) {
      asio::steady_timer idle(co_await asio::this_coro::executor, close_after);
      co_await idle.async_wait(token);
    }
    if (close == Answer::Close::Notify) co_await notify_close(stream);
    boost::system::error_code ignored;
    raw(stream).shutdown(tcp::socket::shutdown_both, ignored);
    raw(stream).close(ignored);
    std::lock_guard lock(mutex);
    ++closed;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<State> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ex = acceptor.get_executor();
      if (tls) {
        asio::co_spawn(
            ex,
            [self, s = asio::ssl::stream<tcp::socket>(std::move(socket), *tls)]() mutable {
              return self->session(std::move(s));
            },
            asio::detached);
      } else {
        asio::co_spawn(
            ex, [self, s = std::move(socket)]() mutable { return self->session(std::move(s)); },
            asio::detached);
      }
    }
  }
};

MockProvider::MockProvider(Mode mode)
    : MockProvider(mode, mode == Mode::Https ? test_pki().server_cert_pem : std::string(),
                   mode == Mode::Https ? test_pki().server_key_pem : std::string()) {}

MockProvider::MockProvider(std::string cert_chain_pem, std::string key_pem)
    : MockProvider(Mode::Https, std::move(cert_chain_pem), std::move(key_pem)) {}

MockProvider::MockProvider(Mode mode, std::string cert_chain_pem, std::string key_pem)
    : mode_(mode), state_(std::make_shared<State>()) {
  if (mode == Mode::Https) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(cert_chain_pem));
    state_->tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  }
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, state_->accept_loop(std::move(acceptor), state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

MockProvider::~MockProvider() {
  io_.stop();
  thread_.join();
}

std::string MockProvider::origin() const {
  return std::string(mode_ == Mode::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

void MockProvider::on(std::string path, Answer answer) {
  on(std::move(path), [answer](const Recorded&) { return answer; });
}

void MockProvider::on(std::string path, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)] = std::move(script);
}

std::vector<Recorded> MockProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t MockProvider::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t MockProvider::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t MockProvider::answering() const {
  std::lock_guard lock(state_->mutex);
  return state_->answering;
}

std::size_t MockProvider::most_answering() const {
  std::lock_guard lock(state_->mutex);
  return state_->most_answering;
}

std::size_t MockProvider::abandoned() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

bool MockProvider::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool MockProvider::wait_abandoned(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->abandoned >= n; });
}

bool MockProvider::wait_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= n; });
}

}  // namespace zelk::test
