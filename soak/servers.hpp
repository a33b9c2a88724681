// The server processes under test: the main instance, which trusts the mock's CA and reaches
// every provider through it, and the fault instance, which sees what a scripted path cannot (an
// untrusted certificate, refused connections, plain http, a missing key).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "options.hpp"
#include "providers.hpp"

namespace zelk::soak {

inline const char* const service_names[] = {"ping",   "exa",        "serpapi",
                                            "serper", "scraperapi", "scrapfly"};
enum Svc { Ping, Exa, Serpapi, Serper, Scraperapi, Scrapfly, SvcCount };

// What a service says about itself.
struct Descr {
  std::string title, manifest;
};
inline const Descr descr[] = {
    {"Zelk Broker Ping", "Ping/pong health-check service for testing and monitoring"},
    {"Zelk Broker Exa", "AI-powered semantic search via exa.ai"},
    {"Zelk Broker SerpAPI", "Google search via SerpAPI"},
    {"Zelk Broker Serper", "Google search via serper.dev"},
    {"Zelk Broker ScraperAPI", "Web scraping via ScraperAPI"},
    {"Zelk Broker Scrapfly", "Web scraping via scrapfly.io with anti-bot bypass"},
};

struct Instance {
  std::string label;
  std::string socket_dir;
  pid_t pid = -1;
  std::string socket(int svc) const {
    return socket_dir + "/zelk_broker_" + service_names[svc] + "/rpc.sock";
  }
};

// The two instances of the run, their socket directories and logs in one scratch directory.
class Servers {
 public:
  // Makes the scratch directory and starts both instances (the main one under valgrind when
  // the options ask for it).
  Servers(const Options& opt, const Origins& origins);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Waits until every socket of both accepts connections; false, having said which instance
  // did not come up, otherwise.
  bool wait_ready();
  // Stops both; removes the scratch directory after a passed run (unless --keep-dir) and says
  // where it is otherwise. Returns `code`.
  int finish(int code);

  Instance inst[2];  // main, fault

 private:
  const Options& opt_;
  std::string dir_;
};

}  // namespace zelk::soak
