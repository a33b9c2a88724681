// The PostgreSQL connection against a real server of the test's own (support/postgres.hpp):
// parameters stay data, the time limit holds without holding up the loop, notifications arrive,
// failures name the database and never the password, a hang-up cancels the query on the server,
// and a connection is made again once the server is back.
#include "usage/postgres.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/label.hpp"
#include "support/postgres.hpp"

namespace zelk::postgres {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = Failure::Kind;

// Limits no step of a test should reach on a loaded machine, for the tests not about them.
constexpr Options generous{.limit = 120s, .connect_limit = 120s};

// Text that would end a statement and start another, were it ever part of the SQL.
const std::string injection = "x'); DROP TABLE notes; --";

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg.installed()) GTEST_SKIP() << pg.missing();
    ASSERT_TRUE(pg.start()) << pg.log();
  }

  // Runs the loop until `done` holds (or a limit that only a hung test reaches).
  bool spin(const std::function<bool()>& done) {
    const auto until = Clock::now() + 120s;
    while (!done()) {
      if (Clock::now() > until) return false;
      // A loop that ran out of work stops, and runs nothing more until restarted.
      if (io.stopped()) io.restart();
      io.run_one_for(50ms);
    }
    return true;
  }

  ConnectResult connect(const std::string& uri, Options options = generous) {
    std::optional<ConnectResult> out;
    Connection::async_connect(io.get_executor(), uri, options,
                              [&](ConnectResult r) { out.emplace(std::move(r)); });
    if (!spin([&] { return out.has_value(); }))
      return Unexpected(Failure{Kind::timed_out, "test: the connect never completed"});
    return std::move(*out);
  }

  std::shared_ptr<Connection> connected(Options options = generous) {
    auto c = connect(pg.uri(), options);
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : nullptr;
  }

  QueryResult query(Connection& c, Sql sql, std::vector<Param> params = {}) {
    std::optional<QueryResult> out;
    c.async_query(sql, std::move(params), [&](QueryResult r) { out.emplace(std::move(r)); });
    if (!spin([&] { return out.has_value(); }))
      return Unexpected(Failure{Kind::timed_out, "test: the query never completed"});
    return std::move(*out);
  }

  // The one value a query answered, or its failure's message.
  std::string value(Connection& c, Sql sql, std::vector<Param> params = {}) {
    auto r = query(c, sql, std::move(params));
    if (!r) return "failed: " + r.error().message;
    if (r->rows.size() != 1 || r->rows[0].size() != 1) return "not one value";
    return r->rows[0][0].value_or("NULL");
  }

  // Waits until `n` backends run a query containing `text`, as the server itself reports.
  bool on_server(const std::string& text, const char* n) {
    auto watcher = connected();
    if (!watcher) return false;
    return spin([&] {
      return value(*watcher,
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                   "AND pid <> pg_backend_pid() AND strpos(query, $1) > 0",
                   {text}) == n;
    });
  }
  bool gone_from_server(const std::string& text) { return on_server(text, "0"); }
  bool running_on_server(const std::string& text) { return on_server(text, "1"); }

  test::Postgres pg;
  asio::io_context io;
};

// Values of every awkward kind go in as parameters and come back unchanged, and none of them is
// taken as SQL: the table they were stored in is still there, holding each of them once.
TEST_F(PostgresTest, ParametersAreDataInEveryForm) {
  auto c = connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(query(*c, "CREATE TABLE notes (id serial PRIMARY KEY, note text)"));
  const std::vector<Param> values = {
      std::string("plain"),
      std::string("O'Reilly \"quoted\""),
      injection,
      std::string("\\ $1 $$ E'\\x00' ;"),
      std::string("na\xc3\xafve \xe2\x9c\x93"),
      std::string(),
      std::nullopt,
      // Far more than a socket buffer: the query goes out in pieces as the socket takes them.
      std::string(4 << 20, 'x'),
  };
  for (const Param& v : values) {
    SCOPED_TRACE(v ? test::label(*v) : "NULL");
    auto stored = query(*c, "INSERT INTO notes (note) VALUES ($1) RETURNING note", {v});
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->command, "INSERT 0 1");
    ASSERT_EQ(stored->rows.size(), 1u);
    EXPECT_EQ(stored->rows[0][0], v);
    auto read = query(
        *c, "SELECT count(*)::text, max(id)::text FROM notes WHERE note IS NOT DISTINCT FROM $1",
        {v});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->rows[0][0], "1");
  }
  EXPECT_EQ(value(*c, "SELECT count(*) FROM notes"), std::to_string(values.size()));
  // Several parameters, each in its place.
  auto row = query(*c, "SELECT $2::text AS second, $1::text AS first, $3::int + 1 AS next",
                   {std::string("a"), injection, std::string("41")});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->columns, (std::vector<std::string>{"second", "first", "next"}));
  EXPECT_EQ(row->rows[0], (std::vector<std::optional<std::string>>{injection, "a", "42"}));
}

// The server's refusal of a query is a value with its SQLSTATE, and the connection goes on; a
// second query while one runs is refused without disturbing the first.
TEST_F(PostgresTest, ServerErrorsAndBusyAreValues) {
  auto c = connected();
  ASSERT_TRUE(c);
  struct Case {
    Sql sql;
    std::vector<Param> params;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"SELECT 1 / 0", {}, "22012"},
      {"SELECT $1::int", {injection}, "22P02"},
      {"SELECT * FROM no_such_table", {}, "42P01"},
      {"SELECT $1::text", {}, "08P01"},  // a parameter too few
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql.text());
    auto r = query(*c, k.sql, k.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::refused) << r.error().message;
    EXPECT_EQ(r.error().sqlstate, k.sqlstate) << r.error().message;
    EXPECT_NE(r.error().message.find("dbname=zelk_ledger"), std::string::npos);
    EXPECT_TRUE(c->is_open());
    EXPECT_EQ(value(*c, "SELECT 7"), "7");
  }

  std::optional<QueryResult> first, second;
  c->async_query("SELECT pg_sleep(0.2), 'first'", {},
                 [&](QueryResult r) { first.emplace(std::move(r)); });
  c->async_query("SELECT 'second'", {}, [&](QueryResult r) { second.emplace(std::move(r)); });
  ASSERT_TRUE(spin([&] { return first && second; }));
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind, Kind::busy);
  ASSERT_TRUE(*first) << first->error().message;
  EXPECT_EQ((*first)->rows[0][1], "first");
}

// A round trip past the limit fails once the limit has passed, while the loop goes on serving
// others (a timer on it keeps firing); the connection is dropped, and a slow query is cancelled
// on the server.
TEST_F(PostgresTest, RoundTripOverTheLimitFailsWithoutHoldingTheLoop) {
  struct Case {
    const char* name;
    Sql sql;
    bool pause;  // the whole server stopped (SIGSTOP): nothing answers at all
  };
  const Case cases[] = {
      {"slow query", "SELECT pg_sleep(5)", false},
      {"paused server", "SELECT 1", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connected(Options{.limit = 2s, .connect_limit = 120s});
    ASSERT_TRUE(c);
    if (k.pause) pg.pause();

    asio::steady_timer tick(io);
    int ticks = 0;
    std::optional<QueryResult> out;
    std::function<void()> again = [&] {
      tick.expires_after(50ms);
      tick.async_wait([&](boost::system::error_code ec) {
        if (ec || out) return;
        ++ticks;
        again();
      });
    };
    again();
    const auto sent = Clock::now();
    c->async_query(k.sql, {}, [&](QueryResult r) { out.emplace(std::move(r)); });
    ASSERT_TRUE(spin([&] { return out.has_value(); }));
    const auto took = Clock::now() - sent;
    const int ticks_meanwhile = ticks;
    tick.cancel();
    if (k.pause) pg.resume();

    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, Kind::timed_out);
    EXPECT_NE(out->error().message.find(": no answer within 2 s"), std::string::npos)
        << out->error().message;
    EXPECT_GE(took, 2s);
    EXPECT_GE(ticks_meanwhile, 2) << "the loop was held while the query waited";
    EXPECT_FALSE(c->is_open());
    auto after = query(*c, "SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Kind::closed);
    EXPECT_TRUE(gone_from_server(k.sql.text()));
    std::printf(
        "[ figures ] %s: failed after %lld ms, the loop's 50 ms timer fired %d times\n", k.name,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        ticks_meanwhile);
  }
}

// A NOTIFY from another connection reaches the listening one while it is idle, and a listener
// hears of its connection's end.
TEST_F(PostgresTest, NotificationReachesTheListener) {
  auto listening = connected();
  auto notifying = connected();
  ASSERT_TRUE(listening && notifying);
  std::vector<Notification> heard;
  std::optional<Failure> ended;
  listening->listen([&](Expected<Notification, Failure> n) {
    if (n)
      heard.push_back(std::move(*n));
    else
      ended = std::move(n.error());
  });
  ASSERT_TRUE(query(*listening, "LISTEN zelk_turns"));
  const std::string sender = value(*notifying, "SELECT pg_backend_pid()");

  for (const std::string& payload : {std::string("turn freed"), injection}) {
    auto sent = query(*notifying, "SELECT pg_notify('zelk_turns', $1)", {payload});
    ASSERT_TRUE(sent) << sent.error().message;
  }
  ASSERT_TRUE(spin([&] { return heard.size() >= 2; }));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].channel, "zelk_turns");
  EXPECT_EQ(heard[0].payload, "turn freed");
  EXPECT_EQ(heard[1].payload, injection);
  EXPECT_EQ(std::to_string(heard[0].sender), sender);

  // Another channel is not heard; the listening connection still answers queries.
  ASSERT_TRUE(query(*notifying, "SELECT pg_notify('other', 'x')"));
  EXPECT_EQ(value(*listening, "SELECT 'still here'"), "still here");
  EXPECT_EQ(heard.size(), 2u);

  pg.stop();
  ASSERT_TRUE(spin([&] { return ended.has_value(); }));
  EXPECT_EQ(ended->kind, Kind::lost) << ended->message;
}

// Every way of not reaching the database names it by host, port and database name, and no
// failure shows the password, even where the URI holding it did not parse.
TEST_F(PostgresTest, FailuresNameTheDatabaseNeverThePassword) {
  const std::string socket_dir = pg.dir();
  const std::string names = "host=" + socket_dir + " port=5432 dbname=zelk_ledger";
  struct Case {
    const char* name;
    std::string uri;
    std::string secret;
    bool names_database;
  };
  const std::string wrong = "wrong-pass-1234";
  const std::vector<Case> cases = {
      {"wrong password",
       "postgresql://zelk:" + wrong + "@/zelk_ledger?host=" + socket_dir + "&port=5432", wrong,
       true},
      {"unknown database",
       "postgresql://zelk:" + pg.password() + "@/no_such_db?host=" + socket_dir + "&port=5432",
       pg.password(), false},
      // libpq quotes the bad token, which is the password itself.
      {"URI that does not parse", "postgres://zelk:s3cret%zz@/zelk_ledger?host=" + socket_dir,
       "s3cret%zz", false},
      {"bad port",
       "postgres://zelk:" + pg.password() + "@/zelk_ledger?host=" + socket_dir +
           "&port=" + pg.password(),
       pg.password(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = connect(k.uri);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Kind::unreachable);
    EXPECT_EQ(c.error().message.find(k.secret), std::string::npos) << c.error().message;
    if (k.names_database) {
      EXPECT_EQ(c.error().message.rfind("PostgreSQL " + names + ": ", 0), 0u) << c.error().message;
    }
  }

  // The server stopped: a connection that was open, and a new one.
  auto open = connected();
  ASSERT_TRUE(open);
  pg.stop();
  auto lost = query(*open, "SELECT 1");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().kind == Kind::lost || lost.error().kind == Kind::closed)
      << lost.error().message;
  auto refused = connect(pg.uri());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::unreachable);
  for (const Failure* f : {&lost.error(), &refused.error()}) {
    EXPECT_EQ(f->message.rfind("PostgreSQL " + names + ": ", 0), 0u) << f->message;
    EXPECT_EQ(f->message.find(pg.password()), std::string::npos) << f->message;
  }
}

// A caller hanging up mid-query gets `cancelled` at once, and the query stops on the server.
TEST_F(PostgresTest, HangUpCancelsTheQueryOnTheServer) {
  auto c = connected();
  ASSERT_TRUE(c);
  asio::cancellation_signal hang_up;
  std::optional<QueryResult> out;
  asio::co_spawn(
      io,
      [c, &out]() -> asio::awaitable<void> {
        out.emplace(co_await c->async_query("SELECT pg_sleep(600)", {}, asio::use_awaitable));
      },
      asio::bind_cancellation_slot(hang_up.slot(), [](std::exception_ptr e) { EXPECT_FALSE(e); }));
  ASSERT_TRUE(running_on_server("pg_sleep(600)"));
  ASSERT_FALSE(out);
  hang_up.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(spin([&] { return out.has_value(); }));
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind, Kind::cancelled) << out->error().message;
  EXPECT_FALSE(c->is_open());
  EXPECT_TRUE(gone_from_server("pg_sleep(600)"));
}

// After the server restarts, the old connection fails and a new one works on the same data.
TEST_F(PostgresTest, ConnectsAgainAfterTheServerRestarts) {
  auto before = connected();
  ASSERT_TRUE(before);
  ASSERT_TRUE(query(*before, "CREATE TABLE kept (n int)"));
  ASSERT_TRUE(query(*before, "INSERT INTO kept VALUES ($1)", {std::string("5")}));
  pg.stop();
  ASSERT_TRUE(pg.start()) << pg.log();
  auto stale = query(*before, "SELECT n FROM kept");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().kind == Kind::lost || stale.error().kind == Kind::closed)
      << stale.error().message;
  auto after = connected();
  ASSERT_TRUE(after);
  EXPECT_EQ(value(*after, "SELECT n FROM kept"), "5");
}

}  // namespace
}  // namespace zelk::postgres
