// zelk-mock-provider: a stand-in provider process answering POST /search with a fixed Exa-style
// answer of about 3 kB, for measuring the broker's outgoing path.
//
//   zelk-mock-provider [--http] [--delay-ms N] [--ca-out FILE] [--pki-out DIR] [--duration S]
//                      [--progress]
//
// HTTPS (default) is the test MockProvider with the throw-away test CA; --ca-out writes its
// certificate (PEM) to FILE for ZELK_EXTRA_CA_CERTS or a client's trust store. --pki-out writes
// ca.pem, cert.pem and key.pem (the server certificate for 127.0.0.1 and localhost and its key)
// into DIR, for another server to present, e.g. nginx standing in for a provider. --http serves
// plain HTTP/1.1 (keep-alive, Content-Length) from a lean responder of its own: the burst of
// section c puts thousands of connections on this one thread, and the test mock's recording and
// per-request coroutines cost several times what the broker under test spends. Other paths
// answer 404. The first line on stdout is the origin ("origin https://127.0.0.1:PORT").
// --progress prints accepted connections, requests received and answers the client walked away
// from (HTTPS mode) every 100 ms on stderr. Runs until
// killed, or for --duration seconds (default one hour).
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exa_answer.hpp"
#include "support/mock_provider.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

volatile std::sig_atomic_t g_stop = 0;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Plain HTTP/1.1: one request at a time per connection, each answered after `delay`.
class PlainServer {
 public:
  PlainServer(std::string answer, std::chrono::milliseconds delay)
      : ok_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(answer.size()) + "\r\n\r\n" + answer),
        delay_(delay),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PlainServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return connections_; }
  std::size_t requests() const { return requests_; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(PlainServer& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
    PlainServer& server;
    tcp::socket socket;
    std::string in;
    std::optional<asio::steady_timer> timer;
    char chunk[4096];

    void read() {
      socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                      boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        self->in.append(self->chunk, n);
        self->handle();
      });
    }

    // A whole request in `in` is answered (after the delay); otherwise read on.
    void handle() {
      std::size_t head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) return read();
      std::string_view head(in.data(), head_end + 2);
      std::size_t length = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
           at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2);
        if (iequals_prefix(line, "content-length:")) {
          length = std::strtoul(line.data() + 15, nullptr, 10);
          break;
        }
      }
      std::size_t total = head_end + 4 + length;
      if (in.size() < total) return read();
      bool search = head.substr(head.find(' ') + 1).starts_with("/search");
      in.erase(0, total);
      ++server.requests_;
      if (server.delay_.count() == 0) return answer(search);
      if (!timer) timer.emplace(socket.get_executor());
      timer->expires_after(server.delay_);
      timer->async_wait([self = shared_from_this(), search](boost::system::error_code ec) {
        if (!ec) self->answer(search);
      });
    }

    void answer(bool search) {
      static const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      const std::string& text = search ? server.ok_ : not_found;
      asio::async_write(socket, asio::buffer(text),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (!ec) self->handle();
                        });
    }
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++connections_;
      std::make_shared<Conn>(*this, std::move(socket))->read();
      accept();
    });
  }

  const std::string ok_;
  const std::chrono::milliseconds delay_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  bool http = false;
  long delay_ms = 0;
  double duration = 3600;
  std::string ca_out;
  std::string pki_out;
  bool progress = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--http") {
      http = true;
    } else if (a == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::atol(argv[++i]);
    } else if (a == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (a == "--pki-out" && i + 1 < argc) {
      pki_out = argv[++i];
    } else if (a == "--progress") {
      progress = true;
    } else if (a == "--duration" && i + 1 < argc) {
      duration = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: zelk-mock-provider [--http] [--delay-ms N] [--ca-out FILE] "
                   "[--pki-out DIR] [--duration S] [--progress]\n");
      return 2;
    }
  }
  if (delay_ms < 0 || duration <= 0 || duration > 24 * 3600) {
    std::fprintf(stderr, "zelk-mock-provider: bad delay or duration\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  using zelk::test::Answer;
  using zelk::test::MockProvider;
  const auto& pki = zelk::test::test_pki();
  std::vector<std::pair<std::string, const std::string*>> files;
  if (!ca_out.empty()) files.emplace_back(ca_out, &pki.ca_pem);
  if (!pki_out.empty()) {
    files.emplace_back(pki_out + "/ca.pem", &pki.ca_pem);
    files.emplace_back(pki_out + "/cert.pem", &pki.server_cert_pem);
    files.emplace_back(pki_out + "/key.pem", &pki.server_key_pem);
  }
  for (const auto& [path, pem] : files) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << *pem;
    if (!f) {
      std::fprintf(stderr, "zelk-mock-provider: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  const std::string body = zelk::bench::exa_answer(3000);
  const auto delay = std::chrono::milliseconds(delay_ms);
  std::optional<PlainServer> plain;
  std::optional<MockProvider> mock;
  std::string origin;
  if (http) {
    plain.emplace(body, delay);
    origin = "http://127.0.0.1:" + std::to_string(plain->port());
  } else {
    mock.emplace(MockProvider::Mode::Https);
    Answer answer = Answer::json(200, body);
    if (delay_ms > 0) answer = answer.delayed(delay);
    mock->on("/search", answer);
    origin = mock->origin();
  }
  auto connections = [&] { return plain ? plain->connections() : mock->connections(); };
  auto requests = [&] { return plain ? plain->requests() : mock->requests().size(); };
  auto abandoned = [&] { return plain ? std::size_t{0} : mock->abandoned(); };

  std::printf("origin %s\n", origin.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "zelk-mock-provider: %s, /search answers %zu bytes, delay %ld ms\n",
               origin.c_str(), body.size(), delay_ms);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(duration));
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(progress ? 100 : 50));
    if (progress) {
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "progress %.2f connections %zu requests %zu abandoned %zu\n", t,
                   connections(), requests(), abandoned());
    }
  }
  std::fprintf(stderr, "zelk-mock-provider: %zu connections, %zu requests\n", connections(),
               requests());
  return 0;
}
