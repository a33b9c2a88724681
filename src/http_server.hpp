// HTTP/1.1 serving of one service on a Unix-domain socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"

namespace zelk::http {

// Why a listener ended: an operating-system error or a socket path error, as text.
struct ListenerError {
  std::string message;  // "Address already in use (os error 98)"
};

// Prepares the socket (parent directories, stale file removed, bound, listening), logs one
// line, then accepts connections for ever, each served by a coroutine of its own. Completes
// only with the error that ended it.
boost::asio::awaitable<ListenerError> serve_socket(std::string name, std::string path,
                                                   std::shared_ptr<const Router> router);

// The text of an operating-system error: "Permission denied (os error 13)".
std::string os_error_text(int err);

// The current time as an HTTP date ("Thu, 17 Dec 2026 01:02:03 GMT"), formatted once a second.
std::string_view http_date();

}  // namespace zelk::http
