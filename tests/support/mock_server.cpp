#include "support/mock_server.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "brokers/broker.hpp"
#include "support/test_ca.hpp"

namespace zelk::test {

namespace {

// The registered provider whose service is "zelk_broker_<service>".
const broker::Provider& provider_of(std::string_view service) {
  for (const broker::Provider* p : broker::registered_providers())
    if (p->info.name == "zelk_broker_" + std::string(service)) return *p;
  throw std::invalid_argument("no registered provider serves " + std::string(service));
}

Env server_env(const std::vector<Mocked>& brokers, const Env& extra, const ServerStart& start) {
  Env env = mock_env(brokers, extra);
  if (start.ledger) env.emplace_back("ZELK_LEDGER", *start.ledger);
  return env;
}

}  // namespace

Env mock_env(const std::vector<Mocked>& brokers, const Env& extra) {
  Env env;
  for (const Mocked& b : brokers) {
    const broker::Provider& provider = provider_of(b.service);
    if (b.key) env.emplace_back(provider.key_variable, *b.key);
    env.emplace_back(provider.url_variable, b.mock->origin());
  }
  env.emplace_back("ZELK_EXTRA_CA_CERTS", test_pki().ca_file);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

MockServer::MockServer(const std::vector<Mocked>& brokers, const Env& extra,
                       const ServerStart& start)
    : ServerProcess(server_env(brokers, extra, start), start.wait_ready, {}, start.launcher) {}

MockServer::MockServer(const MockProvider& exa, const Env& extra, const ServerStart& start)
    : MockServer(std::vector<Mocked>{{"exa", &exa}}, extra, start) {}

std::optional<int> stop(ServerProcess& server, int sig) {
  ::kill(server.pid(), sig);
  return server.wait_exit(std::chrono::seconds(20));
}

std::string usage(const ServerProcess& server, std::string_view service) {
  return http_request(server.socket(service), "GET", "/usage").body;
}

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace zelk::test
