// The MCP stdio server: newline-delimited JSON-RPC 2.0 from the host on one descriptor, answers
// on another, and each tools/call forwarded to a broker's Unix socket as POST /rpc.
#pragma once

#include <string>
#include <vector>

namespace zelk::mcp {

struct Options {
  std::string socket_base;            // the directory holding zelk_broker_<service>/rpc.sock
  std::vector<std::string> services;  // broker services whose tools are offered, in list order
  std::string version;                // serverInfo.version
};

// Serves the host on `in_fd`/`out_fd` on the calling thread until end of input, once every
// call in flight has been answered or cancelled. Returns the exit status: 0, or 1 when the
// answers could not be written.
int serve(const Options& options, int in_fd, int out_fd);

}  // namespace zelk::mcp
