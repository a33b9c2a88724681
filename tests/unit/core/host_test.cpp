// Pure pieces of the service host: socket base directory, path joining, log filter and lines.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/socket_paths.hpp"
#include "rpc/outcome.hpp"

namespace {

TEST(SocketBaseDir, FollowsTheVariables) {
  struct Case {
    const char* socket_dir;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/s", "/home/u", "/tmp/s"},
      {"/tmp/s/", nullptr, "/tmp/s/"},
      {"", "/home/u", ""},
      {"rel/dir", "/home/u", "rel/dir"},
      {nullptr, "/home/u", "/home/u/zelk/var/sockets"},
      {nullptr, "/home/u/", "/home/u/zelk/var/sockets"},
      {nullptr, nullptr, "zelk/var/sockets"},
      {"\xff\xfe", "/home/u", "/home/u/zelk/var/sockets"},
      {nullptr, "/home/\xc3", "zelk/var/sockets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(zelk::socket_base_dir(c.socket_dir, c.home), c.expected);
  }
  EXPECT_EQ(zelk::socket_path("/tmp/s", "zelk_broker_ping"), "/tmp/s/zelk_broker_ping/rpc.sock");
  EXPECT_EQ(zelk::socket_path("/tmp/s/", "zelk_broker_ping"), "/tmp/s/zelk_broker_ping/rpc.sock");
  EXPECT_EQ(zelk::socket_path("", "zelk_broker_ping"), "zelk_broker_ping/rpc.sock");
}

TEST(LogFilter, DirectivesDecideWhatIsWritten) {
  using zelk::log::Level;
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
    std::size_t bad;
  };
  const Case cases[] = {
      {"", Level::Error, "zelk_broker_server", true, 0},
      {"", Level::Warn, "zelk_broker_server", false, 0},
      {"info", Level::Info, "zelk_broker_server", true, 0},
      {"INFO", Level::Info, "anything", true, 0},
      {"info", Level::Debug, "zelk_broker_server", false, 0},
      {"off", Level::Error, "zelk_broker_server", false, 0},
      {"zelk_broker_server=debug", Level::Debug, "zelk_broker_server", true, 0},
      {"zelk_broker_server=debug", Level::Debug, "zelk_broker_server::http", true, 0},
      {"zelk_broker_server=debug", Level::Debug, "zelk_broker_serverx", false, 0},
      {"zelk_broker_server=debug", Level::Warn, "other", false, 0},
      {"warn,zelk_broker_server=off", Level::Error, "zelk_broker_server", false, 0},
      {"warn,zelk_broker_server=off", Level::Warn, "other", true, 0},
      {"bogus=loud", Level::Error, "zelk_broker_server", true, 1},
      {"=info,info", Level::Info, "x", true, 1},
      {"[x,info", Level::Info, "x", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    std::vector<std::string> bad;
    auto directives = zelk::log::parse_filter(c.filter, &bad);
    EXPECT_EQ(bad.size(), c.bad);
    EXPECT_EQ(zelk::log::allows(directives, c.level, c.target), c.enabled);
  }
}

TEST(LogLine, OnlyANonEmptyUtf8NoColorTurnsColourOff) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true},        {"", true},   {"\xFF", true}, {"1\xFF", true},
      {"\xED\xA0\x80", true}, {"1", false}, {"0", false},   {"caf\xC3\xA9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EXPECT_EQ(zelk::log::colour_wanted(c.no_color), c.colour);
  }
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  long long micros = 1740821400123456LL;  // 2025-03-01T09:30:00.123456Z
  EXPECT_EQ(
      zelk::log::format_line(micros, zelk::log::Level::Info, "zelk_broker_server",
                             "zelk_broker_exa listening on /s", false),
      "2025-03-01T09:30:00.123456Z  INFO zelk_broker_server: zelk_broker_exa listening on /s\n");
  EXPECT_EQ(zelk::log::format_line(micros, zelk::log::Level::Error, "t", "m", true),
            "\x1b[2m2025-03-01T09:30:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
}

}  // namespace
