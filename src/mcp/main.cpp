// zelk-mcp: the brokers' methods as Model Context Protocol tools, over stdio.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/socket_paths.hpp"
#include "mcp/bridge.hpp"
#include "mcp/tools.hpp"

#ifndef ZELK_VERSION
#define ZELK_VERSION "0.0.0"
#endif

namespace {

// The usage text, with the providers of the registry.
std::string usage() {
  return R"(Usage: zelk-mcp [--services LIST]

An MCP server on standard input and output (newline-delimited JSON-RPC 2.0) that offers every
method of a running zelk-broker-server's brokers as a tool named <provider>_<operation>, such as
exa_search or scrapfly_scrape. It holds no API keys: calls go to the broker's Unix sockets under
ZELK_SOCKET_DIR (default $HOME/zelk/var/sockets).

Options:
  --services LIST  offer only these providers' tools, e.g. exa,serper
                   ()" +
         zelk::provider_list() +
         R"(; default all)
  --version        print the version and exit
  --help           print this text and exit

Diagnostics go to standard error; standard output carries protocol messages only.
)";
}

int bad_usage(const std::string& message) {
  std::fprintf(stderr, "zelk-mcp: %s\nTry 'zelk-mcp --help'.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  zelk::mcp::Options options;
  options.version = ZELK_VERSION;
  options.services.assign(zelk::mcp::broker_services.begin(), zelk::mcp::broker_services.end());
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view list;
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("zelk-mcp %s\n", ZELK_VERSION);
      return 0;
    } else if (a == "--services" && i + 1 < argc) {
      list = argv[++i];
    } else if (a.starts_with("--services=")) {
      list = a.substr(11);
    } else {
      return bad_usage("unknown argument '" + std::string(a) + "'");
    }
    auto services = zelk::mcp::parse_service_list(list);
    if (!services) return bad_usage(services.error());
    options.services = std::move(*services);
  }
  options.socket_base = zelk::socket_base_dir(std::getenv("ZELK_SOCKET_DIR"), std::getenv("HOME"));
  return zelk::mcp::serve(options, 0, 1);
}
