// Budgets and the usage ledger through the server binary, against the mock provider: budgets
// by day and month across restarts, the rows of a known sequence of calls as the sqlite3 shell
// reads them, what the ledger never holds, a failing disk, stop signals, calls in flight when the
// process ends, a resent call's row, a second server on the same ledger or under a second name,
// files that are not the user's own, modes whatever the umask, a file removed or replaced while
// serving, rows edited by hand, and no file at all when nothing asks for one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/exa_service.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"
#include "support/server.hpp"
#include "support/shell.hpp"

using namespace zelk::test;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

const std::string found_body = R"({"results":[{"title":"T","url":"https://t/","score":1}]})";

// The mock's answers: "broken" fails with 500, "slow" takes 3 s, "held" is still unanswered
// long after the test has moved on, anything else is found.
void script(MockProvider& mock) {
  mock.on("/search", [](const Recorded& r) {
    auto query = query_of(r);
    if (query == "broken") return Answer::json(500, R"({"error":"down"})");
    Answer found = Answer::json(200, found_body);
    if (query == "held") return found.delayed(chr::seconds(60));
    return query == "slow" ? found.delayed(chr::seconds(3)) : found;
  });
}

const std::string found_envelope =
    R"({"id":1,"jsonrpc":"2.0","result":{"results":[{"score":1.0,"title":"T","url":"https://t/"}]}})";

std::string failure_envelope(const std::string& message) {
  return R"({"error":{"code":-32603,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
}

// Calls sent on connections of their own, their answers left to read (or not); the connections
// are closed at scope end.
struct OpenCalls {
  std::vector<int> fds;
  OpenCalls() = default;
  OpenCalls(const OpenCalls&) = delete;
  OpenCalls& operator=(const OpenCalls&) = delete;
  ~OpenCalls() {
    for (int fd : fds) ::close(fd);
  }
  // Sends `body` to /rpc on a new connection; its descriptor, or -1.
  int send(const std::string& socket, const std::string& body) {
    const int fd = connect_unix(socket);
    if (fd < 0) return fd;
    fds.push_back(fd);
    const bool sent = send_all(
        fd, "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return sent ? fd : -1;
  }
};

// The permission bits of `path` (not followed through a link); -1 when there is nothing there.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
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

// The refusal of a call past a day budget of `calls`.
std::string day_budget_refusal(int calls) {
  return failure_envelope("Budget reached: EXA_BUDGET allows " + std::to_string(calls) +
                          " calls per day; it renews at " + utc_day(1) + "T00:00:00Z");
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

// The test process's umask, which a server started meanwhile inherits, set for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t before_;
};

// Another process's writer on a ledger, holding the file's write lock until it lets go.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK)
      locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~OtherWriter() { let_go(); }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;
  bool locked() const { return locked_; }
  // Closing rolls the transaction back.
  void let_go() {
    sqlite3_close_v2(std::exchange(db_, nullptr));
    locked_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

TEST(LedgerServer, DayBudgetRefusesPastItsCountWithoutSendingAndSurvivesARestart) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  const Env env = {{"EXA_BUDGET", "3/day"}};
  const std::string refusal =
      failure_envelope("Budget reached: EXA_BUDGET allows 3 calls per day; it renews at " +
                       utc_day(1) + "T00:00:00Z");
  {
    MockServer server(mock, env, {.ledger = ledger.path});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), refusal);
    EXPECT_EQ(mock.requests().size(), 3u);
    EXPECT_THAT(usage(server), HasSubstr(R"("budget":{"limit":3,"period":"day","renews_at":")" +
                                         utc_day(1) + R"(T00:00:00Z","used":3})"));
    EXPECT_TRUE(stop(server).has_value());
  }
  MockServer restarted(mock, env, {.ledger = ledger.path});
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
    MockServer server(mock, {{"EXA_BUDGET", c.budget}}, {.ledger = ledger.path});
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
  MockServer server(mock, {{"EXA_BUDGET", "3/day"}}, {.ledger = ledger.path});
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
  MockServer server({{"exa", &mock, key}}, {}, {.ledger = ledger.path});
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
  MockServer server(
      mock, {{"EXA_BUDGET", "10/day"}},
      {.ledger = ledger.path,
       .launcher = {"prlimit", "--fsize=40960", "sh", "-c", "trap '' XFSZ; exec \"$0\""}});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope) << i;
    // A batch of its own for each call: the log grows by a few pages at each.
    std::this_thread::sleep_for(chr::milliseconds(150));
  }
  EXPECT_THAT(rpc(server.socket("exa"), search("q")), HasSubstr("Budget reached"));
  EXPECT_EQ(mock.requests().size(), 10u);
  EXPECT_THAT(lines_with(server.stdout_text(), "ERROR"),
              ElementsAre(HasSubstr("ledger " + ledger.path + ": cannot write: ")));
}

TEST(LedgerServer, StopSignalsWritePendingRowsAndEndTheProcessAsWithoutALedger) {
  MockProvider mock;
  script(mock);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    MockServer plain(mock);
    const auto status = stop(plain, sig);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + sig);

    LedgerFile ledger;
    MockServer server(mock, {}, {.ledger = ledger.path});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    // At once: the rows are still waiting for their batch to be written.
    EXPECT_EQ(stop(server, sig), status);
    EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"), "3\n");
  }
}

// A stop waits at most 2 s for a file another process has locked, then says in one line how
// many calls it could not record: those whose rows never reached the file, each once, and not
// one whose row is there already (as interrupted).
TEST(LedgerServer, AStopWaitsBrieflyForALockedFileAndCountsTheCallsItLost) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  MockServer server(mock, {{"NO_COLOR", "1"}}, {.ledger = ledger.path});
  OpenCalls held;
  ASSERT_GE(held.send(server.socket("exa"), search("held")), 0);
  ASSERT_TRUE(mock.wait_requests(1));
  ASSERT_TRUE(eventually(
      [&] { return sqlite(ledger.path, "SELECT outcome FROM calls") == "interrupted\n"; }));
  OtherWriter other(ledger.path);
  ASSERT_TRUE(other.locked());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);

  const auto stopped_at = chr::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  // The 2 s and then some; short of the 5 s the server otherwise gives a lock.
  EXPECT_EQ(server.wait_exit(chr::seconds(4)), 128 + SIGTERM)
      << chr::duration_cast<chr::milliseconds>(chr::steady_clock::now() - stopped_at).count()
      << " ms";
  other.let_go();
  EXPECT_THAT(lines_with(server.stdout_text(), "not recorded"),
              ElementsAre(AllOf(HasSubstr(" ERROR "),
                                HasSubstr("ledger " + ledger.path +
                                          ": 3 calls were not recorded: the file could not be "
                                          "written before the server stopped"))));
  EXPECT_EQ(sqlite(ledger.path, "SELECT outcome, sent FROM calls"), "interrupted|1\n");
}

// A call's row is in the file before the call is sent: calls the provider still holds when the
// server is stopped, or killed with no chance to write, count at the next start and are not sent
// again past the budget.
TEST(LedgerServer, CallsInFlightWhenTheServerEndsCountAtTheNextStart) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    MockProvider mock;
    script(mock);
    LedgerFile ledger;
    const Env env = {{"EXA_BUDGET", "10/day"}};
    {
      MockServer server(mock, env, {.ledger = ledger.path});
      OpenCalls calls;
      for (int i = 0; i < 10; ++i) ASSERT_GE(calls.send(server.socket("exa"), search("held")), 0);
      ASSERT_TRUE(mock.wait_requests(10));
      EXPECT_EQ(stop(server, sig), 128 + sig);
      EXPECT_THAT(server.stdout_text(), Not(HasSubstr("not recorded")));
    }
    std::string interrupted;
    for (int i = 0; i < 10; ++i) interrupted += "interrupted|NULL|1\n";
    EXPECT_EQ(sqlite(ledger.path, "SELECT outcome, quote(provider_status), sent FROM calls"),
              interrupted);
    MockServer restarted(mock, env, {.ledger = ledger.path});
    EXPECT_THAT(usage(restarted), HasSubstr(R"("used":10})"));
    EXPECT_EQ(rpc(restarted.socket("exa"), search("q")), day_budget_refusal(10));
    EXPECT_EQ(mock.requests().size(), 10u);
  }
}

// On a service with a budget a call goes out only once its row is in the file: while another
// process holds the file's write lock the call has spent its budget and waits; once the lock is
// let go, the call is sent.
TEST(LedgerServer, ABudgetedCallIsSentOnlyOnceItsRowIsInTheFile) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  MockServer server(mock, {{"EXA_BUDGET", "5/day"}}, {.ledger = ledger.path});
  OtherWriter other(ledger.path);
  ASSERT_TRUE(other.locked());
  OpenCalls calls;
  const int fd = calls.send(server.socket("exa"), search("q"));
  ASSERT_GE(fd, 0);
  // Spent, so past its turn and at its row; well within the 5 s the server waits for a lock.
  const bool spent =
      eventually([&] { return usage(server).find(R"("used":1})") != std::string::npos; });
  if (spent) std::this_thread::sleep_for(chr::milliseconds(500));
  EXPECT_EQ(mock.requests().size(), 0u);
  other.let_go();
  ASSERT_TRUE(spent);
  std::string buffer;
  const auto answer = read_response(fd, buffer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, found_envelope);
  EXPECT_EQ(mock.requests().size(), 1u);
}

// On a paced service a 429 is waited out and the call sent once more: its one row stands as
// "interrupted" with the 429 while the second send is out, ends as the answer, and counts both
// sends in the budget, then and after a restart.
TEST(LedgerServer, ACallResentAfterA429IsOneRowCountingBothSends) {
  std::atomic<int> answered{0};
  MockProvider mock;
  mock.on("/search", [&answered](const Recorded&) {
    if (answered++ == 0)
      return Answer::json(429, R"({"error":"slow down"})").with_header("Retry-After", "1");
    return Answer::json(200, found_body).delayed(chr::seconds(3));
  });
  LedgerFile ledger;
  const Env env = {{"EXA_MAX_CONCURRENT", "1"}, {"EXA_BUDGET", "5/day"}};
  const std::string row = "SELECT outcome, quote(provider_status), sent FROM calls";
  {
    MockServer server(mock, env, {.ledger = ledger.path});
    OpenCalls calls;
    const int fd = calls.send(server.socket("exa"), search("q"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mock.wait_requests(2));
    EXPECT_EQ(sqlite(ledger.path, row), "interrupted|429|2\n");
    std::string buffer;
    const auto answer = read_response(fd, buffer);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, found_envelope);
    EXPECT_THAT(usage(server), HasSubstr(R"("used":2})"));
    ASSERT_TRUE(stop(server).has_value());
  }
  EXPECT_EQ(sqlite(ledger.path, row), "ok|200|2\n");
  MockServer restarted(mock, env, {.ledger = ledger.path});
  EXPECT_THAT(usage(restarted), HasSubstr(R"("used":2})"));
  EXPECT_EQ(mock.requests().size(), 2u);
}

// The lock is on the file, and the file has one name: a second server reaching a ledger in use
// through another name is refused, naming the name and why, and the first serves on.
TEST(LedgerServer, ASecondNameForALedgerInUseIsRefusedAndTheFirstServesOn) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& file, const fs::path& alias);
    const char* why;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& file, const fs::path& alias) { fs::create_symlink(file, alias); },
       "is a symbolic link; the ledger must be the file itself"},
      {"hard link",
       [](const fs::path& file, const fs::path& alias) { fs::create_hard_link(file, alias); },
       "has 2 links; the ledger must have exactly one name"},
  };
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  MockServer first(mock, {}, {.ledger = ledger.path});
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string alias = ledger.dir.path() + "/alias.sqlite3";
    c.make(ledger.path, alias);
    ServerProcess second({{"ZELK_LEDGER", alias}}, /*wait_ready=*/false);
    EXPECT_EQ(second.wait_exit(chr::seconds(20)), 2);
    EXPECT_THAT(second.stderr_text(), HasSubstr("ledger " + alias + ": " + c.why));
    EXPECT_FALSE(fs::exists(second.socket_dir()));
    fs::remove(alias);
    EXPECT_EQ(rpc(first.socket("exa"), search("q")), found_envelope);
    ++calls;
  }
  ASSERT_TRUE(stop(first).has_value());
  EXPECT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"), std::to_string(calls) + "\n");
}

// A path that is not the one name of a file of the server's user is refused at start, naming it
// and why, whether or not a server holds the file, and is left as it was: not written, not made
// private, no companion made beside it.
TEST(LedgerServer, APathThatIsNotTheOneNameOfAFileOfTheServersUserIsRefusedAndLeftAsItWas) {
  struct Case {
    std::string path;
    std::string why;
  };
  LedgerFile own;
  {
    ServerProcess creates({{"ZELK_LEDGER", own.path}});
    ASSERT_TRUE(stop(creates).has_value());
  }
  fs::permissions(own.path, fs::perms(0644));
  const std::string symlink = own.dir.path() + "/symlink.sqlite3";
  const std::string hard_link = own.dir.path() + "/hard-link.sqlite3";
  fs::create_symlink(own.path, symlink);
  fs::create_hard_link(own.path, hard_link);
  std::vector<Case> cases = {
      {symlink, "is a symbolic link; the ledger must be the file itself"},
      {hard_link, "has 2 links; the ledger must have exactly one name"},
  };
  LedgerFile others;
  // Only root can give a file to another user.
  if (::geteuid() == 0) {
    fs::create_directory(fs::path(others.path).parent_path());
    std::ofstream(others.path) << "another user's";
    ASSERT_EQ(::chown(others.path.c_str(), 4242, 4242), 0);
    fs::permissions(others.path, fs::perms(0644));
    cases.push_back({others.path, "owned by uid 4242, not by this server's user (uid 0)"});
  }
  cases.push_back({"/dev/null", "not a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A lock file an older server left beside the path (never the path itself).
    const std::string lock = c.path + "-lock";
    if (fs::is_regular_file(fs::symlink_status(lock))) fs::remove(lock);
    struct stat before {};
    struct stat target_before {};
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::stat(c.path.c_str(), &target_before), 0);
    const std::string content = c.path == "/dev/null" ? "" : slurp(c.path);

    ServerProcess server({{"ZELK_LEDGER", c.path}}, /*wait_ready=*/false);
    EXPECT_EQ(server.wait_exit(chr::seconds(20)), 2);
    EXPECT_THAT(server.stderr_text(), HasSubstr("ledger " + c.path + ": " + c.why));
    EXPECT_FALSE(fs::exists(server.socket_dir()));

    struct stat after {};
    struct stat target_after {};
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
    ASSERT_EQ(::stat(c.path.c_str(), &target_after), 0);
    for (auto [was, is] : {std::pair(&before, &after), std::pair(&target_before, &target_after)}) {
      EXPECT_EQ(is->st_mode, was->st_mode);
      EXPECT_EQ(is->st_uid, was->st_uid);
      EXPECT_EQ(is->st_nlink, was->st_nlink);
      EXPECT_EQ(is->st_rdev, was->st_rdev);
    }
    if (!content.empty()) {
      EXPECT_EQ(slurp(c.path), content);
    }
    for (const char* suffix : {"-lock", "-wal", "-shm", "-journal"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.path + suffix))) << suffix;
  }
}

// The ledger and SQLite's -wal and -shm are the owner's alone whatever the umask, and whatever
// mode an earlier hand gave them.
TEST(LedgerServer, TheFileAndItsCompanionsAreMadePrivateWhateverTheUmask) {
  struct Case {
    const char* what;
    bool exists;      // the file is there at start, mode 0644
    bool companions;  // and so are a -wal and a -shm, mode 0644
  };
  const Case cases[] = {
      {"made under umask 000", false, false},
      {"an existing 0644 file", true, false},
      {"an existing 0644 file with 0644 companions", true, true},
  };
  MockProvider mock;
  script(mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LedgerFile ledger;
    if (c.exists) {
      {
        ServerProcess creates({{"ZELK_LEDGER", ledger.path}});
        ASSERT_TRUE(stop(creates).has_value());
      }
      fs::permissions(ledger.path, fs::perms(0644));
      // Empty companions: a log with no frames, an index to be built anew.
      if (c.companions)
        for (const char* suffix : {"-wal", "-shm"}) {
          std::ofstream(ledger.path + suffix).flush();
          fs::permissions(ledger.path + suffix, fs::perms(0644));
        }
    }
    std::optional<MockServer> server;
    {
      const Umask open_to_all(0);
      server.emplace(mock, Env{}, ServerStart{.ledger = ledger.path});
    }
    EXPECT_EQ(rpc(server->socket("exa"), search("q")), found_envelope);
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(ledger.path + suffix), 0600) << suffix;
    if (!c.exists) {
      EXPECT_EQ(mode_of(fs::path(ledger.path).parent_path()), 0700);
    }
    ASSERT_TRUE(stop(*server).has_value());
    EXPECT_EQ(sqlite(ledger.path, "SELECT outcome FROM calls"), "ok\n");
  }
}

// A ledger removed or replaced under a running server is made anew at its path, with one
// warning, and the later calls' rows go there.
TEST(LedgerServer, ALedgerRemovedOrReplacedWhileServingIsMadeAnewWithOneWarning) {
  struct Case {
    const char* what;
    void (*change)(const std::string& file);
  };
  const Case cases[] = {
      {"removed", [](const std::string& file) { fs::remove(file); }},
      {"removed with its companions",
       [](const std::string& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file + suffix);
       }},
      {"replaced by another file",
       [](const std::string& file) {
         const std::string other = file + ".new";
         std::ofstream(other).flush();
         fs::permissions(other, fs::perms(0600));
         fs::rename(other, file);
       }},
  };
  MockProvider mock;
  script(mock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LedgerFile ledger;
    MockServer server(mock, {{"LOG_FILTER", "warn"}, {"NO_COLOR", "1"}}, {.ledger = ledger.path});
    EXPECT_EQ(rpc(server.socket("exa"), search("before")), found_envelope);
    ASSERT_TRUE(
        eventually([&] { return sqlite(ledger.path, "SELECT outcome FROM calls") == "ok\n"; }));
    c.change(ledger.path);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    ASSERT_TRUE(stop(server).has_value());
    EXPECT_EQ(sqlite(ledger.path, "SELECT outcome, sent FROM calls"),
              "ok|1\nok|1\nok|1\nok|1\nok|1\n");
    EXPECT_EQ(mode_of(ledger.path), 0600);
    EXPECT_THAT(
        lines_with(server.stdout_text(), " WARN "),
        ElementsAre(HasSubstr("ledger " + ledger.path + ": the file was removed or replaced")));
  }
}

// Rows the server could not have written (a count past the table's check, a date to come, a
// text that is no date) count for nothing: the budget starts at 0 and lets exactly its calls go.
TEST(LedgerServer, RowsEditedByHandOutsideThePeriodOrTheCountsCountForNothing) {
  struct Row {
    std::string at;
    std::string sent;  // an SQL literal
  };
  const std::string today = utc_day() + "T12:00:00.000000Z";
  const Row rows[] = {
      {today, "-1000000"},
      {today, "3"},
      {today, "'abc'"},
      {today, "1.5"},
      {utc_day(1) + "T00:00:00.000000Z", "2"},
      {"2099-01-01T00:00:00.000000Z", "2"},
      {"zzz", "2"},
  };
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  {
    ServerProcess creates({{"ZELK_LEDGER", ledger.path}});
    ASSERT_TRUE(stop(creates).has_value());
  }
  std::string edit = "PRAGMA ignore_check_constraints = 1;";
  for (const Row& r : rows)
    edit += "INSERT INTO calls VALUES ('" + r.at + "', 'zelk_broker_exa', 'exa.search', 'ok', " +
            "200, " + r.sent + ", 1, 0);";
  sqlite(ledger.path, edit);
  ASSERT_EQ(sqlite(ledger.path, "SELECT count(*) FROM calls"),
            std::to_string(std::size(rows)) + "\n");

  MockServer server(mock, {{"EXA_BUDGET", "5/day"}}, {.ledger = ledger.path});
  EXPECT_THAT(usage(server), HasSubstr(R"("used":0})"));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(rpc(server.socket("exa"), search("q")),
              i < 5 ? found_envelope : day_budget_refusal(5))
        << i;
  EXPECT_EQ(mock.requests().size(), 5u);
}

TEST(LedgerServer, SecondServerOnTheSameLedgerStopsNamingItAndTheFirstServesOn) {
  MockProvider mock;
  script(mock);
  LedgerFile ledger;
  MockServer first(mock, {}, {.ledger = ledger.path});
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
    MockServer server(mock, {{"HOME", home.path()}});
    EXPECT_EQ(rpc(server.socket("exa"), search("q")), found_envelope);
    ASSERT_TRUE(stop(server).has_value());
  }
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_FALSE(fs::exists("zelk/var/ledger.sqlite3"));

  MockServer server(mock, {{"HOME", home.path()}, {"EXA_BUDGET", "5/day"}});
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
