// A PostgreSQL connection on the event loop: libpq's non-blocking calls, its socket on Asio.
#include "usage/postgres.hpp"

#include <libpq-fe.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cassert>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace zelk::postgres {

namespace asio = boost::asio;

namespace {

// The password written in a URI's user info ("postgresql://user:secret@host/db"), found without
// libpq, to strike it from libpq's message about a URI it could not read.
std::string uri_password(std::string_view uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = uri.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user_info = authority.substr(0, at);
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(user_info.substr(colon + 1));
}

// libpq's message on one line, with every secret struck out.
std::string scrub(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out;
  for (char c : message) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
      out.replace(at, secret.size(), "***");
  }
  return out;
}

std::string describe(std::string_view host, std::string_view port, std::string_view dbname) {
  std::string out = "PostgreSQL host=";
  out.append(host.empty() ? "(default)" : host).append(" port=");
  out.append(port.empty() ? "5432" : port).append(" dbname=");
  out.append(dbname.empty() ? "(default)" : dbname);
  return out;
}

std::string_view text(const char* value) {
  return value ? std::string_view(value) : std::string_view();
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// libpq 15's cancel request blocks until the server has read it (a paused server: until it runs
// again), so it is sent from a short-lived thread of its own, never from the event loop.
void send_cancel(PGcancel* cancel) {
  if (!cancel) return;
  try {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the server ends the query when it finds the connection gone.
    PQfreeCancel(cancel);
  }
}

Rows rows_of(const PGresult* result) {
  Rows out;
  const int columns = PQnfields(result);
  const int rows = PQntuples(result);
  out.columns.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) out.columns.emplace_back(text(PQfname(result, c)));
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(result, r, c),
                                     static_cast<std::size_t>(PQgetlength(result, r, c))));
    }
  }
  out.command = text(PQcmdStatus(const_cast<PGresult*>(result)));
  return out;
}

}  // namespace

// The operation in progress. The connection lives at least as long (`keep`), so that each
// operation completes: by its answer, its failure, its time limit or its caller's hang-up.
struct Connection::Pending {
  template <class H>
  Pending(H handler, asio::any_io_executor caller, std::shared_ptr<Connection> keep,
          std::uint64_t serial)
      : handler(std::move(handler)),
        caller(asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked)),
        keep(std::move(keep)),
        serial(serial) {}

  std::variant<ConnectHandler, QueryHandler> handler;
  asio::any_io_executor caller;  // the handler's executor, its work counted
  std::shared_ptr<Connection> keep;
  std::uint64_t serial;
  bool sent = false;     // the query is on its way to the server: a drop asks it to cancel
  bool flushed = false;  // all of it has been handed to the socket
  std::optional<Rows> rows{};
  std::optional<Failure> error{};
};

// What an operation leaves in its caller's cancellation slot: a hang-up reaches the connection
// by a post to its loop (the slot may fire on another thread), and does nothing once the
// operation it was left for has ended.
struct Connection::Hangup {
  Hangup(std::weak_ptr<Connection> connection, asio::any_io_executor ex, std::uint64_t serial)
      : connection(std::move(connection)), ex(std::move(ex)), serial(serial) {}
  std::weak_ptr<Connection> connection;
  asio::any_io_executor ex;
  std::uint64_t serial;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(ex, [connection = connection, serial = serial] {
      if (auto self = connection.lock()) self->hung_up(serial);
    });
  }
};

namespace {

// Hands `result` to `handler` on its executor, its hang-up hook taken out first.
template <class Handler, class Result>
void deliver(Handler handler, const asio::any_io_executor& caller, Result result) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

}  // namespace

Connection::Connection(Private, asio::any_io_executor ex, Options options)
    : ex_(ex), options_(options), socket_(ex), timer_(ex) {
  assert(options_.limit.count() > 0 && options_.connect_limit.count() > 0);
}

Connection::~Connection() {
  assert(!pending_);
  if (socket_.is_open()) socket_.release();
  if (conn_) PQfinish(conn_);
}

template <class Handler>
void Connection::hook(Handler& handler, std::uint64_t serial) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<Hangup>(weak_from_this(), ex_, serial);
}

bool Connection::on_loop() const {
  if (auto* io = ex_.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

bool Connection::is_open() const {
  return stage_ == Stage::ready;
}

Failure Connection::failure(Failure::Kind kind, std::string_view what) const {
  std::string message = database_;
  message.append(": ").append(what);
  return Failure{kind, std::move(message)};
}

std::string Connection::libpq_message() const {
  return scrub(conn_ ? text(PQerrorMessage(conn_)) : "no connection", secrets_);
}

void Connection::start_connect(asio::any_io_executor ex, std::string uri, Options options,
                               asio::any_io_executor caller, ConnectHandler handler) {
  auto self = std::make_shared<Connection>(Private{}, ex, options);
  const std::uint64_t serial = ++self->serial_;
  self->hook(handler, serial);
  self->pending_ = std::make_unique<Pending>(std::move(handler), std::move(caller), self, serial);
  self->secrets_.push_back(uri_password(uri));

  // The URI read as libpq reads it; the name and the password are taken from its fields.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
  if (!parsed) {
    self->database_ = "PostgreSQL";
    const std::string why = scrub(parse_error ? parse_error : "out of memory", self->secrets_);
    if (parse_error) PQfreemem(parse_error);
    return self->drop(
        self->failure(Failure::Kind::unreachable, "the connection URI does not parse: " + why),
        false);
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  std::string host, port, dbname;
  for (const PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    keywords.push_back(o->keyword);
    values.push_back(o->val);
    const std::string_view key(o->keyword);
    if (key == "password") self->secrets_.emplace_back(o->val);
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  self->conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
  PQconninfoFree(parsed);
  if (self->conn_) {
    // libpq's view, defaults and environment applied, where it has one.
    const auto or_parsed = [](const char* field, const std::string& fallback) {
      return field && *field ? std::string(field) : fallback;
    };
    host = or_parsed(PQhost(self->conn_), host);
    port = or_parsed(PQport(self->conn_), port);
    dbname = or_parsed(PQdb(self->conn_), dbname);
  }
  // Scrubbed too: a misplaced password may sit in any field.
  self->database_ = scrub(describe(host, port, dbname), self->secrets_);
  if (!self->conn_)
    return self->drop(self->failure(Failure::Kind::unreachable, "out of memory"), false);
  // Notices ("… does not exist, skipping") are the server's chatter, not this process's output.
  PQsetNoticeProcessor(
      self->conn_, [](void*, const char*) {}, nullptr);
  if (PQstatus(self->conn_) == CONNECTION_BAD)
    return self->drop(self->failure(Failure::Kind::unreachable, self->libpq_message()), false);
  self->arm_timer(options.connect_limit);
  if (!self->watch_socket())
    return self->drop(self->failure(Failure::Kind::unreachable, "libpq gave no socket"), false);
  // Right after the start libpq waits to write: the connect itself.
  self->wait_writable();
}

// --- The socket ------------------------------------------------------------------------------

// Watches libpq's socket as it is now. While connecting, libpq may close its socket and open
// another (the next address, or a retry without TLS) that may get the same number: the
// descriptor is given up and taken anew at every step, so the reactor never holds a stale one.
bool Connection::watch_socket() {
  if (socket_.is_open()) socket_.release();
  ++socket_serial_;
  reading_ = writing_ = false;
  const int fd = conn_ ? PQsocket(conn_) : -1;
  if (fd < 0) return false;
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  return !ec;
}

// One wait at a time per direction. Arming a wait makes the reactor look at the socket again,
// so readiness that came before it is not missed.
void Connection::wait_readable() {
  assert(socket_.is_open());
  if (reading_) return;
  reading_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_read,
                     [weak = weak_from_this(), serial = socket_serial_](boost::system::error_code) {
                       auto self = weak.lock();
                       if (!self || serial != self->socket_serial_) return;
                       self->reading_ = false;
                       self->readable();
                     });
}

void Connection::wait_writable() {
  assert(socket_.is_open());
  if (writing_) return;
  writing_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_write,
                     [weak = weak_from_this(), serial = socket_serial_](boost::system::error_code) {
                       auto self = weak.lock();
                       if (!self || serial != self->socket_serial_) return;
                       self->writing_ = false;
                       self->writable();
                     });
}

// --- Connecting --------------------------------------------------------------------------------

void Connection::poll_connect() {
  assert(on_loop() && stage_ == Stage::connecting);
  const PostgresPollingStatusType status = PQconnectPoll(conn_);
  if (status == PGRES_POLLING_FAILED)
    return drop(failure(Failure::Kind::unreachable, libpq_message()), false);
  if (!watch_socket())
    return drop(failure(Failure::Kind::unreachable, "libpq gave no socket"), false);
  switch (status) {
    case PGRES_POLLING_OK:
      return connected();
    case PGRES_POLLING_READING:
      return wait_readable();
    default:
      return wait_writable();
  }
}

void Connection::connected() {
  // Sending must not block either: a large query goes out as the socket takes it (PQflush).
  if (PQsetnonblocking(conn_, 1) != 0)
    return drop(failure(Failure::Kind::unreachable, libpq_message()), false);
  // With several hosts in the URI, the one that answered.
  database_ =
      scrub(describe(text(PQhost(conn_)), text(PQport(conn_)), text(PQdb(conn_))), secrets_);
  stage_ = Stage::ready;
  timer_.cancel();
  auto done = std::move(pending_);
  assert(done && std::holds_alternative<ConnectHandler>(done->handler));
  deliver(std::get<ConnectHandler>(std::move(done->handler)), done->caller,
          ConnectResult(shared_from_this()));
  // Always watched for reading while open: notifications, and a server that goes away.
  wait_readable();
}

// --- Queries -----------------------------------------------------------------------------------

void Connection::start_query(Sql sql, std::vector<Param> params, asio::any_io_executor caller,
                             QueryHandler handler) {
  if (pending_ || stage_ != Stage::ready) {
    const bool busy = pending_ != nullptr;
    auto f = busy ? failure(Failure::Kind::busy, "the connection is running another query")
                  : failure(Failure::Kind::closed, "the connection is closed");
    auto ex = asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked);
    return deliver(std::move(handler), ex, QueryResult(Unexpected(std::move(f))));
  }
  const std::uint64_t serial = ++serial_;
  hook(handler, serial);
  pending_ =
      std::make_unique<Pending>(std::move(handler), std::move(caller), shared_from_this(), serial);
  // The protocol counts parameters in 16 bits.
  if (params.size() > std::numeric_limits<std::uint16_t>::max())
    return finish(Unexpected(failure(Failure::Kind::refused, "more than 65535 parameters")));
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  arm_timer(options_.limit);
  if (!PQsendQueryParams(conn_, sql.text(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0))
    return drop(failure(Failure::Kind::lost, libpq_message()), false);
  pending_->sent = true;
  // Whatever did not fit in the socket goes when it can take more.
  flush();
}

// Sends what libpq holds of the query; true when all of it is out.
bool Connection::flush() {
  assert(pending_ && pending_->sent);
  const int sent = PQflush(conn_);
  if (sent < 0) {
    drop(failure(Failure::Kind::lost, libpq_message()), true);
    return false;
  }
  if (sent == 1) {
    wait_writable();
    return false;
  }
  pending_->flushed = true;
  return true;
}

void Connection::readable() {
  assert(on_loop());
  if (stage_ == Stage::connecting) return poll_connect();
  if (stage_ != Stage::ready) return;
  if (!PQconsumeInput(conn_))
    return drop(failure(Failure::Kind::lost, libpq_message()), pending_ && pending_->sent);
  deliver_notifications();
  // While libpq still has query bytes to send, reading first may be what lets it go on.
  if (pending_ && !pending_->flushed && !flush()) {
    if (stage_ == Stage::ready) wait_readable();
    return;
  }
  if (pending_) collect();
  if (stage_ == Stage::ready) wait_readable();
}

void Connection::writable() {
  assert(on_loop());
  if (stage_ == Stage::connecting) return poll_connect();
  if (stage_ == Stage::ready && pending_ && !pending_->flushed && flush()) collect();
}

// Takes the query's results as far as they have come; the query ends at libpq's null result.
void Connection::collect() {
  while (pending_ && stage_ == Stage::ready && !PQisBusy(conn_)) {
    PGresult* result = PQgetResult(conn_);
    if (!result) {
      if (PQstatus(conn_) == CONNECTION_BAD)
        return drop(failure(Failure::Kind::lost, libpq_message()), false);
      deliver_notifications();
      if (pending_->error) return finish(Unexpected(std::move(*pending_->error)));
      return finish(pending_->rows ? std::move(*pending_->rows) : Rows{});
    }
    switch (PQresultStatus(result)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!pending_->rows) pending_->rows = rows_of(result);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!pending_->error) {
          pending_->error =
              failure(Failure::Kind::refused, scrub(text(PQresultErrorMessage(result)), secrets_));
          pending_->error->sqlstate = text(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        }
        break;
      default:
        // COPY and the like: libpq would wait for data this connection never sends.
        PQclear(result);
        return drop(failure(Failure::Kind::lost, "unexpected answer (COPY is not supported)"),
                    true);
    }
    PQclear(result);
  }
}

void Connection::deliver_notifications() {
  while (PGnotify* n = PQnotifies(conn_)) {
    Notification note{std::string(text(n->relname)), std::string(text(n->extra)), n->be_pid};
    PQfreemem(n);
    // Posted: the listener may query or close the connection.
    if (listener_)
      asio::post(ex_, [listener = listener_, note = std::move(note)]() mutable {
        listener(std::move(note));
      });
  }
}

// --- Ends --------------------------------------------------------------------------------------

void Connection::arm_timer(std::chrono::milliseconds limit) {
  assert(pending_);
  timer_.expires_after(limit);
  timer_.async_wait(
      [weak = weak_from_this(), serial = pending_->serial](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->expired(serial);
      });
}

void Connection::expired(std::uint64_t serial) {
  if (!pending_ || pending_->serial != serial) return;
  const auto limit = stage_ == Stage::connecting ? options_.connect_limit : options_.limit;
  drop(failure(Failure::Kind::timed_out, "no answer within " + limit_text(limit)), pending_->sent);
}

void Connection::hung_up(std::uint64_t serial) {
  if (!pending_ || pending_->serial != serial) return;
  drop(failure(Failure::Kind::cancelled, "the caller hung up"), pending_->sent);
}

void Connection::close() {
  if (stage_ == Stage::dropped) return;
  listener_ = nullptr;
  drop(failure(Failure::Kind::closed, "the connection was closed"), pending_ && pending_->sent);
}

void Connection::drop(Failure failure, bool cancel_query) {
  if (cancel_query && conn_) send_cancel(PQgetCancel(conn_));
  const bool was_open = stage_ == Stage::ready;
  stage_ = Stage::dropped;
  if (socket_.is_open()) socket_.release();
  ++socket_serial_;
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  timer_.cancel();
  if (was_open && listener_)
    asio::post(ex_, [listener = listener_, failure] { listener(Unexpected(failure)); });
  if (!pending_) return;
  if (std::holds_alternative<ConnectHandler>(pending_->handler)) {
    auto done = std::move(pending_);
    return deliver(std::get<ConnectHandler>(std::move(done->handler)), done->caller,
                   ConnectResult(Unexpected(std::move(failure))));
  }
  finish(Unexpected(std::move(failure)));
}

void Connection::finish(QueryResult result) {
  assert(pending_ && std::holds_alternative<QueryHandler>(pending_->handler));
  timer_.cancel();
  auto done = std::move(pending_);
  deliver(std::get<QueryHandler>(std::move(done->handler)), done->caller, std::move(result));
}

}  // namespace zelk::postgres
