// Test support: the server binary with its brokers pointed at mock providers, the one way the
// tests start a server against the mock: each broker's key and origin, the test CA trusted, a
// fresh socket directory, the ledger file when one is asked for, waiting until every socket
// answers, and a stop by signal as an operator would send it.
//
//   MockProvider mock;
//   LedgerFile ledger;
//   MockServer server(mock, {{"EXA_BUDGET", "3/day"}}, {.ledger = ledger.path});  // exa alone
//   EXPECT_EQ(rpc(server.socket("exa"), search("q")), ...);
//   EXPECT_EQ(stop(server, SIGTERM), 128 + SIGTERM);
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_provider.hpp"
#include "support/server.hpp"

namespace zelk::test {

// One broker pointed at a mock: its short name ("exa"), the mock, and its key (none set when
// nullopt).
struct Mocked {
  std::string service;
  const MockProvider* mock;
  std::optional<std::string> key = "k";
};

// How the server is started, besides its brokers' variables.
struct ServerStart {
  std::optional<std::string> ledger{};  // ZELK_LEDGER
  bool wait_ready = true;               // return once every socket accepts connections
  std::vector<std::string> launcher{};  // a command to start it through, as ServerProcess takes it
};

// The variables that point each broker at its mock (the key and origin variables its provider
// names) and trust the test CA, followed by `extra`.
Env mock_env(const std::vector<Mocked>& brokers, const Env& extra = {});

class MockServer : public ServerProcess {
 public:
  MockServer(const std::vector<Mocked>& brokers, const Env& extra = {},
             const ServerStart& start = {});
  // The exa broker alone, key "k".
  explicit MockServer(const MockProvider& exa, const Env& extra = {},
                      const ServerStart& start = {});
};

// Sends `sig` to the server and waits for it to end: its status (128 + the signal's number when
// the signal ended it), nullopt when it still runs after 20 s.
std::optional<int> stop(ServerProcess& server, int sig = SIGTERM);

// The body of GET /usage on a service's socket.
std::string usage(const ServerProcess& server, std::string_view service = "exa");

// Polls until `done` holds; false after a bound meant only to stop a test that would hang.
bool eventually(const std::function<bool()>& done);

// A ledger file of the test's own, in a directory that does not exist yet.
struct LedgerFile {
  TempDir dir;
  std::string path = dir.path() + "/var/ledger.sqlite3";
};

// The lines of a log text that hold `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

}  // namespace zelk::test
