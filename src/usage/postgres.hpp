// One connection to a PostgreSQL server, driven on an Asio event loop: libpq's non-blocking
// interface, its socket watched by the loop's own reactor, so that no worker loop ever waits on
// the database.
//
// The connection is named by a libpq connection URI (`postgresql://…` or `postgres://…`);
// libpq reads PGPASSFILE, sslmode, sslrootcert and the rest as it documents. A failure names the
// database by host, port and database name, never by the URI, and never holds the password.
//
// SQL is text fixed in the program (`Sql` converts only from a constant); what comes from
// outside is a parameter ($1, $2, …), sent apart from the SQL. Every round trip has a time limit:
// when it passes, the operation fails and the connection is dropped. A caller that hangs up (its
// handler's cancellation slot fires) gets `cancelled` at once; the query is cancelled on the
// server and the connection dropped. A dropped connection stays dropped: the caller connects
// anew.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

struct pg_conn;  // libpq's PGconn

namespace zelk::postgres {

// SQL text fixed in the program. The constructor runs at compile time, so only a literal (or
// another constant) converts to it: text from outside cannot become SQL by mistake.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// A parameter's value in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

struct Options {
  // The longest one query may take, from its sending to its last result.
  std::chrono::milliseconds limit{std::chrono::seconds(2)};
  // The longest the connection's set-up may take: its several round trips (TLS, authentication,
  // the server starting a backend) together.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
};

struct Failure {
  enum class Kind {
    unreachable,  // no connection was made (refused, unknown host, authentication, bad URI)
    timed_out,    // the round trip passed the limit; the connection was dropped
    cancelled,    // the caller hung up; the query was cancelled and the connection dropped
    lost,         // the connection broke (the server went away); it was dropped
    refused,      // the server answered the query with an error; the connection stays usable
    busy,         // the connection is running another query
    closed,       // the connection was closed or dropped before
  };
  Kind kind;
  // "PostgreSQL host=/run/postgresql port=5432 dbname=ledger: no answer within 2 s"
  std::string message;
  std::string sqlstate{};  // the server's error code, for `refused` ("23505")
};

// A query's answer, every value in text form (nullopt for NULL).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string command;  // the command tag: "SELECT 3", "INSERT 0 1"
};

// A NOTIFY on a channel this connection LISTENs on.
struct Notification {
  std::string channel;
  std::string payload;
  int sender = 0;  // the notifying backend's process id
};

class Connection;
using ConnectResult = Expected<std::shared_ptr<Connection>, Failure>;
using QueryResult = Expected<Rows, Failure>;

// Used from one event loop, the one whose executor it was made with: calls come from its thread
// (or before it runs), and the socket's and the timer's handlers run there (asserted); each
// completion goes to its handler's associated executor.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Told of each notification, and once with the failure when the connection is dropped
  // (never after close()).
  using Listener = std::function<void(Expected<Notification, Failure>)>;

  // Connects to the database `uri` names; completes once with void(ConnectResult).
  template <class Token>
  static auto async_connect(boost::asio::any_io_executor ex, std::string_view uri, Options options,
                            Token&& token) {
    return boost::asio::async_initiate<Token, void(ConnectResult)>(
        [](auto handler, boost::asio::any_io_executor ex, std::string uri, Options options) {
          auto caller = boost::asio::get_associated_executor(handler, ex);
          start_connect(std::move(ex), std::move(uri), options, std::move(caller),
                        ConnectHandler(std::move(handler)));
        },
        token, std::move(ex), std::string(uri), options);
  }

  // Sends `sql` with `params` for $1, $2, … and completes once with void(QueryResult) when the
  // last result has come. One query at a time: another while one runs fails with `busy`.
  template <class Token>
  auto async_query(Sql sql, std::vector<Param> params, Token&& token) {
    return boost::asio::async_initiate<Token, void(QueryResult)>(
        [](auto handler, std::shared_ptr<Connection> self, Sql sql, std::vector<Param> params) {
          auto caller = boost::asio::get_associated_executor(handler, self->ex_);
          self->start_query(sql, std::move(params), std::move(caller),
                            QueryHandler(std::move(handler)));
        },
        token, shared_from_this(), sql, std::move(params));
  }

  // Where notifications go; set it before the LISTEN query.
  void listen(Listener listener) { listener_ = std::move(listener); }
  // Ends the connection now; a query running fails with `closed`.
  void close();
  bool is_open() const;
  // "PostgreSQL host=… port=… dbname=…", as failures begin.
  const std::string& database() const { return database_; }

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  using ConnectHandler = boost::asio::any_completion_handler<void(ConnectResult)>;
  using QueryHandler = boost::asio::any_completion_handler<void(QueryResult)>;
  struct Hangup;
  struct Pending;
  enum class Stage { connecting, ready, dropped };
  struct Private {};

 public:
  Connection(Private, boost::asio::any_io_executor ex, Options options);

 private:
  static void start_connect(boost::asio::any_io_executor ex, std::string uri, Options options,
                            boost::asio::any_io_executor caller, ConnectHandler handler);
  void start_query(Sql sql, std::vector<Param> params, boost::asio::any_io_executor caller,
                   QueryHandler handler);

  // The watched descriptor follows libpq's socket, which changes while connecting.
  bool watch_socket();
  void wait_readable();
  void wait_writable();
  void readable();
  void writable();
  void poll_connect();
  void connected();
  bool flush();
  void collect();
  void deliver_notifications();
  void expired(std::uint64_t serial);
  void hung_up(std::uint64_t serial);
  // Fails the operation in progress with `failure` and ends the connection, asking the server
  // to cancel a query it is running when `cancel_query`.
  void drop(Failure failure, bool cancel_query);
  void finish(QueryResult result);
  void arm_timer(std::chrono::milliseconds limit);
  // Leaves a Hangup for the operation `serial` in the handler's cancellation slot, if it has one.
  template <class Handler>
  void hook(Handler& handler, std::uint64_t serial);
  Failure failure(Failure::Kind kind, std::string_view what) const;
  std::string libpq_message() const;
  bool on_loop() const;

  boost::asio::any_io_executor ex_;
  Options options_;
  pg_conn* conn_ = nullptr;
  Stage stage_ = Stage::connecting;
  std::string database_;
  std::vector<std::string> secrets_;  // the password as written and as read: struck from
                                      // every libpq message passed on
  boost::asio::posix::stream_descriptor socket_;
  std::uint64_t socket_serial_ = 0;  // a wait on an earlier descriptor does nothing
  bool reading_ = false;
  bool writing_ = false;
  boost::asio::steady_timer timer_;
  std::unique_ptr<Pending> pending_;  // the operation in progress: the connect or one query
  std::uint64_t serial_ = 0;          // of the latest operation
  Listener listener_;
};

}  // namespace zelk::postgres
