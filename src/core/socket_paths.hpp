// Where the services' sockets are: one rule for the server that binds them and for zelk-mcp,
// which connects to them.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// Joins two path parts with one "/" (none added after an empty or "/"-ending left part).
std::string join_path(std::string_view left, std::string_view right);

// Where the sockets live: ZELK_SOCKET_DIR as set (when valid UTF-8), else HOME joined with
// "zelk/var/sockets" (relative when HOME is unusable). Arguments are the raw variable values.
std::string socket_base_dir(const char* zelk_socket_dir, const char* home);

// The socket of a service: "<base>/<service>/rpc.sock", e.g. service "zelk_broker_exa".
std::string socket_path(std::string_view base, std::string_view service);

}  // namespace zelk
