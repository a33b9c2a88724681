// Budgets and the usage ledger through the server binary, against the mock provider: budgets
// by day and month across restarts, the rows of a known sequence of calls as the sqlite3 shell
// reads them, what the ledger never holds, a failing disk, stop signals, a second server on the
// same ledger, and no file at all when nothing asks for one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/exa_service.hpp"
#include "support/mock_provider.hpp"
#include "support/server.hpp"
#include "support/shell.hpp"
#include "support/test_ca.hpp"

using namespace zelk::test;
using ::testing::HasSubstr;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

// The mock's answers: "broken" fails with 500, "slow" takes 3 s, anything else is found.
void script(MockProvider& mock) {
  mock.on("/search", [](const Recorded& r) {
    auto query = query_of(r);
    if (query == "broken") return Answer::json(500, R"({"error":"down"})");
    Answer found = Answer::json(200, R"({"results":[{"title":"T","url":"https://t/","score":1}]})");
    return query == "slow" ? found.delayed(chr::seconds(3)) : found;
  });
}

const std::string found_envelope =
    R"({"id":1,"jsonrpc":"2.0","result":{"results":[{"score":1.0,"title":"T","url":"https://t/"}]}})";

std::string failure_envelope(const std::string& message) {
  return R"({"error":{"code":-32603,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// Stops the server as an operator would; its exit status as ServerProcess reports it.
std::optional<int> stop(ServerProcess& server, int sig = SIGTERM) {
  ::kill(server.pid(), sig);
  return server.wait_exit(chr::seconds(20));
}

bool eventually(const std::function<bool()>& done) {
  auto give_up = chr::steady_clock::now() + chr::seconds(30);
  while (!done()) {
    if (chr::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(chr::milliseconds(5));
  }
  return true;
}

std::string usage(const ServerProcess& server) {
  return http_request(server.socket("exa"), "GET", "/usage").body;
}

// A UTC calendar day as the ledger writes it, `days` from today.
std::string utc_day(int days = 0) {
  const auto day = chr::floor<chr::days>(chr::system_clock::now()) + chr::days{days};
  const chr::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                unsigned(date.day()));
  return text;
}

// The first day of this month, `months` from now.
std::string month_start(int months) {
  const chr::year_month_day today{chr::floor<chr::days>(chr::system_clock::now())};
  const chr::year_month_day first{today.year() / today.month() / 1 + chr::months{months}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-01", int(first.year()), unsigned(first.month()));
  return text;
}

// The last day of last month.
std::string last_month_end() {
  const chr::year_month_day today{chr::floor<chr::days>(chr::system_clock::now())};
  const chr::year_month_day end{chr::sys_days{today.year() / today.month() / 1} - chr::days{1}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(end.year()), unsigned(end.month()),
                unsigned(end.day()));
  return text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A ledger file of the test's own, in a directory that does not exist yet.
struct LedgerFile {
  TempDir dir;
  std::string path = dir.path() + "/var/ledger.sqlite3";
};

TEST(LedgerServer, DayBudgetRefusesPastItsCountWithoutSendingAndSurvivesARestart) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  const Env env = exa_env(mock, {{"ZELK_LEDGER", ledger.path}, {"EXA_BUDGET", "3/day"}});
  const std::string refusal =
      failure_envelope("Budget reached: EXA_BUDGET allows 3 calls per day; it renews at " +
                       utc_day(1) + "T00:00:00Z");
  {
    ServerProcess server(env);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), refusal);
    EXPECT_EQ(mock.requests().size(), 3u);
    EXPECT_THAT(usage(server), HasSubstr(R"("budget":{"limit":3,"period":"day","renews_at":")" +
                                         utc_day(1) + R"(T00:00:00Z","used":3})"));
    EXPECT_TRUE(stop(server).has_value());
  }
  ServerProcess restarted(env);
  EXPECT_EQ(rpc(restarted.socket("exa"), search("q")), refusal);
  EXPECT_EQ(mock.requests().size(), 3u);
}

// Rows the test writes at the edges of the current period: only those inside it count, and only
// the service's own.
TEST(LedgerServer, BudgetsCountOnlyTheCurrentPeriodOfTheLedger) {
  struct Case {
    const char* budget;
    std::string before;  // the last instant before the period
    std::string first;   // its first instant
    int allowed;         // calls the budget still allows
    std::string renews;
  };
  const Case cases[] = {
      {"3/day", utc_day(-1) + "T23:59:59.999999Z", utc_day() + "T00:00:00.000000Z", 2,
       "allows 3 calls per day; it renews at " + utc_day(1) + "T00:00:00Z"},
      {"2/month", last_month_end() + "T23:59:59.999999Z", month_start(0) + "T00:00:00.000000Z", 1,
       "allows 2 calls per month; it renews at " + month_start(1) + "T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    MockProvider mock;
    script(mock);
    LedgerFile ledger;
    {
      ServerProcess creates({{"ZELK_LEDGER", ledger.path}});
      ASSERT_TRUE(stop(creates).has_value());
    }
    auto row = [](const std::string& at, const char* service, int sent) {
      return "INSERT INTO calls VALUES ('" + at + "', '" + service + "', 'm', 'ok', 200, " +
             std::to_string(sent) + ", 1, 0);";
    };
    sqlite(ledger.path, row(c.before, "zelk_broker_exa", 2) + row(c.before, "zelk_broker_exa", 2) +
                            row(c.first, "zelk_broker_exa", 1) +
                            row(c.first, "zelk_broker_serper", 2));
    ServerProcess server(exa_env(mock, {{"ZELK_LEDGER", ledger.path}, {"EXA_BUDGET", c.budget}}));
    EXPECT_THAT(usage(server), HasSubstr(R"("used":1})"));
    for (int i = 0; i < c.allowed; ++i)
      EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    EXPECT_EQ(rpc(server.socket("exa"), search("q")),
              failure_envelope("Budget reached: EXA_BUDGET " + c.renews));
    EXPECT_EQ(mock.requests().size(), static_cast<std::size_t>(c.allowed));
  }
}

TEST(LedgerServer, RowsOfAKnownSequenceReadBackWithTheShell) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  ServerProcess server(exa_env(mock, {{"ZELK_LEDGER", ledger.path}, {"EXA_BUDGET", "3/day"}}));
  const std::string exa = server.socket("exa");
  EXPECT_EQ(rpc(exa, search("a")), found_envelope);
  EXPECT_THAT(rpc(exa, R"({"id":1,"method":"exa.search","params":{}})"), HasSubstr("-32602"));
  EXPECT_THAT(
      rpc(server.socket("serper"), R"({"id":1,"method":"serper.search","params":{"query":"q"}})"),
      HasSubstr("SERPER_API_KEYS environment variable not set"));
  EXPECT_THAT(rpc(exa, search("broken")), HasSubstr("API error: 500"));
  // Hung up while the provider takes its time: sent, and cancelled.
  int fd = connect_unix(exa);
  ASSERT_GE(fd, 0);
  const std::string slow = search("slow");
  send_all(fd,
           "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(slow.size()) + "\r\n\r\n" + slow);
  ASSERT_TRUE(mock.wait_requests(3));
  ::close(fd);
  ASSERT_TRUE(
      eventually([&] { return usage(server).find(R"("cancelled":1)") != std::string::npos; }));
  EXPECT_THAT(rpc(exa, search("b")), HasSubstr("Budget reached: EXA_BUDGET allows 3 calls"));

  // The caller's user comes from the connection: as root, one more call as another user.
  std::string other_uid_row;
  const std::string uid = std::to_string(::geteuid());
  if (::geteuid() == 0) {
    const fs::path dir = fs::path(server.socket_dir());
    fs::permissions(dir.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir / "zelk_broker_exa", fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(exa, fs::perms::all);
    Ran as_nobody = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                         "-s", "--unix-socket", exa, "-H", "content-type: application/json", "-d",
                         R"({"id":1,"method":"exa.search","params":{}})", "http://x/rpc"});
    EXPECT_THAT(as_nobody.out, HasSubstr("-32602")) << as_nobody.out;
    other_uid_row = "zelk_broker_exa|exa.search|-32602|NULL|0|65534\n";
  }
  ASSERT_TRUE(stop(server).has_value());
  EXPECT_EQ(sqlite(ledger.path,
                   "SELECT service, method, outcome, quote(provider_status), sent, caller_uid "
                   "FROM calls ORDER BY rowid"),
            "zelk_broker_exa|exa.search|ok|200|1|" + uid + "\n" +
                "zelk_broker_exa|exa.search|-32602|NULL|0|" + uid + "\n" +
                "zelk_broker_serper|serper.search|-32603|NULL|0|" + uid + "\n" +
                "zelk_broker_exa|exa.search|-32603|500|1|" + uid + "\n" +
                "zelk_broker_exa|exa.search|cancelled|NULL|1|" + uid + "\n" +
                "zelk_broker_exa|exa.search|-32603|NULL|0|" + uid + "\n" + other_uid_row);
  // Answered today, and timed: a call that went to the provider took a round trip.
  EXPECT_EQ(
      sqlite(ledger.path, "SELECT count(*) FROM calls WHERE at GLOB '" + utc_day() +
                              "T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'"),
      std::to_string(other_uid_row.empty() ? 6 : 7) + "\n");
  EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls WHERE sent > 0 AND micros > 0"), "3\n");
}

TEST(LedgerServer, HoldsNeitherTheKeyNorWhatTheCallerAsked) {
  const std::string key = "key-5b0e19c4d2a7";
  const std::string needle = "needle-8f3a61";
  MockProvider mock;
  // A provider that echoes the request, key included, in its error body.
  auto echo = [&](const Recorded& r) { return Answer::json(400, r.body + key); };
  mock.on("/search", echo);
  mock.on("/contents", echo);
  LedgerFile ledger;
  ServerProcess server({{"EXA_API_KEYS", key},
                        {"EXA_API_URL", mock.origin()},
                        {"ZELK_EXTRA_CA_CERTS", test_pki().ca_file},
                        {"ZELK_LEDGER", ledger.path}});
  const std::string exa = server.socket("exa");
  EXPECT_THAT(rpc(exa, search(needle)), HasSubstr("API error: 400"));
  EXPECT_THAT(
      rpc(exa, R"({"id":1,"method":"exa.get_content","params":{"urls":[")" + needle + R"("]}})"),
      HasSubstr("API error: 400"));
  EXPECT_THAT(
      rpc(exa, R"({"id":1,"method":"exa.search","params":{"query":1,"q":")" + needle + R"("}})"),
      HasSubstr("-32602"));
  // A method name the caller made up is the caller's text too: counted, never recorded.
  EXPECT_THAT(rpc(exa, R"({"id":1,"method":")" + needle + R"("})"), HasSubstr("-32601"));
  ASSERT_TRUE(stop(server).has_value());
  EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"), "3\n");
  for (const char* suffix : {"", "-wal", "-shm", "-lock"}) {
    SCOPED_TRACE(suffix);
    const std::string bytes = slurp(ledger.path + suffix);
    EXPECT_EQ(bytes.find(key), std::string::npos);
    EXPECT_EQ(bytes.find(needle), std::string::npos);
  }
}

// The disk fills up under the server: a file size limit the ledger's write-ahead log outgrows
// after a few batches (SIGXFSZ ignored, so a write past it fails as on a full disk).
TEST(LedgerServer, DiskFillingUpIsOneErrorLineAndCallsAndBudgetsGoOn) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  ServerProcess server(exa_env(mock, {{"ZELK_LEDGER", ledger.path}, {"EXA_BUDGET", "10/day"}}),
                       true, {},
                       {"prlimit", "--fsize=40960", "sh", "-c", "trap '' XFSZ; exec \"$0\""});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope) << i;
    // A batch of its own for each call: the log grows by a few pages at each.
    std::this_thread::sleep_for(chr::milliseconds(150));
  }
  EXPECT_THAT(rpc(server.socket("exa"), search("q")), HasSubstr("Budget reached"));
  EXPECT_EQ(mock.requests().size(), 10u);
  std::istringstream log(server.stdout_text());
  int errors = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("ERROR") == std::string::npos) continue;
    ++errors;
    EXPECT_THAT(line, HasSubstr("ledger " + ledger.path + ": cannot write: "));
  }
  EXPECT_EQ(errors, 1) << server.stdout_text();
}

TEST(LedgerServer, StopSignalsWritePendingRowsAndEndTheProcessAsWithoutALedger) {
  MockProvider mock;
  script(mock);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess plain(exa_env(mock, {}));
    const auto status = stop(plain, sig);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + sig);

    LedgerFile ledger;
    ServerProcess server(exa_env(mock, {{"ZELK_LEDGER", ledger.path}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    // At once: the rows are still waiting for their batch to be written.
    EXPECT_EQ(stop(server, sig), status);
    EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"), "3\n");
  }
}

TEST(LedgerServer, SecondServerOnTheSameLedgerStopsNamingItAndTheFirstServesOn) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  ServerProcess first(exa_env(mock, {{"ZELK_LEDGER", ledger.path}}));
  ServerProcess second({{"ZELK_LEDGER", ledger.path}}, /*wait_ready=*/false);
  EXPECT_EQ(second.wait_exit(chr::seconds(20)), 2);
  EXPECT_THAT(second.stderr_text(),
              HasSubstr("ledger " + ledger.path + ": in use by another server"));
  EXPECT_FALSE(fs::exists(second.socket_dir()));
  EXPECT_EQ(rpc(first.socket("exa"), search("q")), found_envelope);
  ASSERT_TRUE(stop(first).has_value());
  EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"), "1\n");
}

TEST(LedgerServer, NoFileWithoutAVariableAndTheHomeLedgerForABudgetAlone) {
  MockProvider mock;
  script(mock);
  TempDir home;
  {
    ServerProcess server(exa_env(mock, {{"HOME", home.path()}}));
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    ASSERT_TRUE(stop(server).has_value());
  }
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_FALSE(fs::exists("zelk/var/ledger.sqlite3"));

  ServerProcess server(exa_env(mock, {{"HOME", home.path()}, {"EXA_BUDGET", "5/day"}}));
  EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
  ASSERT_TRUE(stop(server).has_value());
  const std::string file = home.path() + "/zelk/var/ledger.sqlite3";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/zelk/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(sqlite(file, "SELECT service, sent FROM calls"), "zelk_broker_exa|1\n");
}

}  // namespace
