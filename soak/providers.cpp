/*
 * Plays the search and scrape providers, and supplies ports that refuse connections. The mocks
 * keep no script state: each request names its own outcome through a "zk.<kind>." marker, so
 * concurrent requests can't disturb one another. script_mock ties each provider path to its good
 * answer, and scripted then delays, cuts or replaces that answer as the marker says. StandIns
 * prepares two mocks and two closed ports and gathers their addresses in origins.
 */
#include "providers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>

#include "options.hpp"

namespace zelk::soak {

namespace {

using test::Answer;
using test::MockProvider;
using test::Recorded;
using namespace std::chrono_literals;

// The failure (or success) the mock acts out, named in the request: "zk.<kind>." anywhere in
// its target or body.
std::string scripted_kind(const Recorded& r) {
  // The target is searched before the body, and a marker without a second dot is passed over.
  // "sockets zk.slow.42" gives slow.
  for (const std::string* s : {&r.target, &r.body}) {
    auto at = s->find("zk.");
    if (at == std::string::npos) continue;
    auto end = s->find('.', at + 3);
    if (end != std::string::npos) return s->substr(at + 3, end - at - 3);
  }
  return "ok";
}

// The request id that follows the "zk.kind." marker, or 0.
std::uint64_t marker_id(const Recorded& r) {
  for (const std::string* s : {&r.target, &r.body}) {
    auto at = s->find("zk.");
    if (at == std::string::npos) continue;
    auto dot = s->find('.', at + 3);
    if (dot == std::string::npos) continue;
    std::uint64_t id = 0;
    // Stops at the first character that isn't a digit, so whatever follows the id in a URL or JSON
    // text does no harm.
    for (std::size_t i = dot + 1;
         i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i)
      id = id * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    return id;
  }
  return 0;
}

Answer scripted(const std::string& origin, const Recorded& r, const std::string& good,
                bool is_json) {
  std::string kind = scripted_kind(r);
  Answer ok = is_json ? Answer::json(200, good) : Answer::of(200, good);
  if (kind == "ok") return ok;
  if (kind == "slow") return ok.delayed(20ms);
  if (kind == "hang") return ok.delayed(300ms);
  // The delay depends on the id alone, so it is repeatable: 0 to 50 ms, and for id 120 it is 120 %
  // 51 = 18 ms.
  if (kind == "jitter") return ok.delayed(std::chrono::milliseconds(marker_id(r) % 51));
  // The max keeps the size from becoming 0 for a body under 16 bytes.
  if (kind == "slowbody") return ok.trickled(std::max<std::size_t>(1, good.size() / 16), 20ms);
  if (kind == "trickle") return ok.trickled(16, 1ms);
  if (kind == "cuthead") return ok.cut_before_head();
  if (kind == "cutbody") return ok.cut_mid_body();
  if (kind == "nonjson") return Answer::of(200, provider::not_json);
  if (kind == "e500") return Answer::of(500, provider::boom);
  // The marker goes into the new target because a client may drop the POST body when it follows a
  // 302; the next request then reads as loop again.
  if (kind == "loop") return Answer::redirect(302, origin + r.path() + "?zk.loop.");
  return Answer::of(400, "unknown script " + kind);
}

void script_mock(MockProvider& mock) {
  const std::string origin = mock.origin();
  auto on = [&](const std::string& path, std::function<std::string(const Recorded&)> good,
                bool is_json) {
    // Captured by value, since the handler runs after script_mock has returned.
    mock.on(path, [origin, good, is_json](const Recorded& r) {
      return scripted(origin, r, good(r), is_json);
    });
  };
  auto fixed = [](const std::string& s) { return [s](const Recorded&) { return s; }; };
  on("/exa/search", fixed(provider::exa_search), true);
  on("/exa/contents", fixed(provider::exa_contents), true);
  on(
      "/serpapi/search",
      [](const Recorded& r) {
        // The three kinds of search share this path and differ only in the engine parameter;
        // anything else gets the web result.
        if (r.target.find("engine=google_images") != std::string::npos)
          return provider::serpapi_images;
        if (r.target.find("engine=google_news") != std::string::npos) return provider::serpapi_news;
        return provider::serpapi_web;
      },
      true);
  on("/serper/search", fixed(provider::serper_web), true);
  on("/serper/images", fixed(provider::serper_images), true);
  on("/serper/news", fixed(provider::serper_news), true);
  on("/scraperapi/", fixed(provider::page), false);
  on("/scrapfly/scrape", fixed(provider::scrapfly_page), true);
}

}  // namespace

// The port is bound but never listened on, so connections are refused while no other program can
// take the number.
ClosedPort::ClosedPort() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind failed");
  // The bind asked for port 0, so the number the system chose has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  ::close(fd);
}

StandIns::StandIns() {
  script_mock(mock);
  script_mock(plain);
  // Filled by position, so the order must follow the fields of Origins.
  origins = {mock.origin(), plain.origin(), "https://127.0.0.1:" + std::to_string(closed_a.port),
             "http://127.0.0.1:" + std::to_string(closed_b.port)};
}

}  // namespace zelk::soak
