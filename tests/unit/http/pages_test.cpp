// The pages a service lists beside its description routes and /rpc, as the HTTP layer routes
// and answers them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brokers/ping.hpp"
#include "http/routes.hpp"
#include "rpc/rpc.hpp"

namespace {

// The HTTP layer serves the pages a service lists and nothing else: a meter alone adds no route,
// and a listed page is served at its own path, its body made at each request.
TEST(ServicePages, ServedWhereTheServiceListsThem) {
  using zelk::http::Route;
  struct Counting final : zelk::rpc::Meter {
    Counting() : Meter(false) {}
    void ended(const zelk::rpc::CallRecord&) override {}
  };
  const auto ping = zelk::ping::service();
  int made = 0;
  const zelk::rpc::Service metered{ping->info, ping->handler, {}, std::make_shared<Counting>()};
  const zelk::rpc::Service listed{ping->info,
                                  ping->handler,
                                  {},
                                  nullptr,
                                  {{"/usage", [&made] { return std::to_string(++made); }},
                                   {"/other", [] { return std::string("{}"); }}}};
  struct Case {
    const zelk::rpc::Service* service;
    const char* target;
    bool get;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {ping.get(), "/usage", true, 404, ""},   {&metered, "/usage", true, 404, ""},
      {&listed, "/usage?x=1", true, 200, "1"}, {&listed, "/usage", true, 200, "2"},
      {&listed, "/other", true, 200, "{}"},    {&listed, "/usage", false, 405, ""},
      {&listed, "/usage/", true, 404, ""},     {&listed, "/health", true, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.service == &listed ? " listed" : " unlisted"));
    const auto routed = zelk::http::route_of(c.target, *c.service);
    std::string text;
    const auto response = zelk::http::describe(routed, c.get, *c.service, text);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200 && routed.route == Route::Page) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  EXPECT_EQ(made, 2) << "a page's body is made for each GET it answers, and only then";
}

}  // namespace
