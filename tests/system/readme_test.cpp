// The README's curl examples, run against the server with stand-in providers: the answers shown
// there are the answers the server gives. Its sqlite3 examples run on a sample ledger.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"
#include "support/server.hpp"
#include "support/shell.hpp"

using namespace zelk::test;

namespace {

struct Example {
  std::string command;   // the shell text of a ```sh block that runs curl, or a python script
  std::string expected;  // the ```json block that follows it
};

// Every ```sh block holding a curl call, and every ```python block, that is directly followed
// by a ```json block (a python block is run as `python3 -c`); with `queries`, every ```sh block
// running sqlite3 that is directly followed by a ```text block.
std::vector<Example> readme_examples(bool queries = false) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/README.md");
  std::vector<std::pair<std::string, std::string>> blocks;  // (language, text)
  std::string line, lang, text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inside)
        blocks.emplace_back(lang, text);
      else
        lang = line.substr(3), text.clear();
      inside = !inside;
    } else if (inside) {
      text += line + "\n";
    } else if (!line.empty()) {
      blocks.emplace_back("prose", "");
    }
  }
  std::vector<Example> out;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    const auto& [lang, text] = blocks[i];
    const std::string& next = blocks[i + 1].first;
    if (queries) {
      if (lang == "sh" && text.find("sqlite3 ") != std::string::npos && next == "text")
        out.push_back({text, blocks[i + 1].second});
    } else if (lang == "sh" && text.find("curl ") != std::string::npos && next == "json") {
      out.push_back({text, blocks[i + 1].second});
    } else if (lang == "python" && next == "json") {
      out.push_back({"python3 - <<'EOF'\n" + text + "EOF\n", blocks[i + 1].second});
    }
  }
  return out;
}

std::string run_shell(const std::string& script) {
  std::string out;
  FILE* p = ::popen(script.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Answers of the stand-in providers; the README shows what the server makes of them.
void script_providers(MockProvider& exa, MockProvider& serpapi, MockProvider& serper,
                      MockProvider& scraperapi, MockProvider& scrapfly) {
  exa.on("/search", Answer::json(200, R"({"requestId":"r1","results":[
    {"id":"https://en.wikipedia.org/wiki/Unix_domain_socket","title":"Unix domain socket - Wikipedia",
     "url":"https://en.wikipedia.org/wiki/Unix_domain_socket","score":0.91,"publishedDate":"2024-01-01"}]})"));
  exa.on("/contents",
         Answer::json(200, R"({"results":[{"id":"https://example.com/","title":"Example Domain",
    "url":"https://example.com/","text":"This domain is for use in illustrative examples in documents."}]})"));
  serpapi.on("/search", [](const Recorded& r) {
    if (r.target.find("engine=google_images") != std::string::npos)
      return Answer::json(
          200,
          R"({"images_results":[{"title":"Socket diagram","original":"https://example.com/socket.png","source":"example.com","thumbnail":"https://example.com/t.png"}]})");
    if (r.target.find("engine=google_news") != std::string::npos)
      return Answer::json(
          200,
          R"({"news_results":[{"title":"Sockets in the news","link":"https://example.com/news","source":{"name":"Example News"},"date":"2 hours ago"}]})");
    if (r.target.find("q=busy+hour") != std::string::npos)
      return Answer::json(429, R"({"error":"Your account has run out of searches."})");
    return Answer::json(
        200,
        R"({"search_metadata":{"status":"Success"},"organic_results":[{"position":1,"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine."}]})");
  });
  serper.on(
      "/search",
      Answer::json(
          200,
          R"({"organic":[{"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine.","position":1}]})"));
  serper.on(
      "/images",
      Answer::json(
          200,
          R"({"images":[{"title":"Socket diagram","imageUrl":"https://example.com/socket.png","source":"example.com"}]})"));
  serper.on(
      "/news",
      Answer::json(
          200,
          R"({"news":[{"title":"Sockets in the news","link":"https://example.com/news","source":"Example News","date":"2 hours ago"}]})"));
  scraperapi.on("/", Answer::of(200, "<html><body><h1>Example Domain</h1></body></html>"));
  scrapfly.on(
      "/scrape",
      Answer::json(
          200,
          R"({"result":{"content":"<html><body><h1>Example Domain</h1></body></html>","status_code":200}})"));
}

// The sample ledger the README's queries read: a day of calls, and one of last month.
std::string sample_rows() {
  namespace chr = std::chrono;
  auto day_text = [](chr::sys_days day) {
    const chr::year_month_day date{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()));
    return std::string(text);
  };
  const chr::sys_days today = chr::floor<chr::days>(chr::system_clock::now());
  const chr::year_month_day date{today};
  const std::string t = day_text(today);
  const std::string last_month =
      day_text(chr::sys_days{date.year() / date.month() / 1} - chr::days{1});
  struct Row {
    std::string at;
    const char* service;
    const char* method;
    const char* outcome;
    const char* status;
    int sent;
    int micros;
    int uid;
  };
  const Row rows[] = {
      {t + "T09:00:00.000000Z", "exa", "exa.search", "ok", "200", 1, 412345, 1000},
      {t + "T09:00:01.000000Z", "exa", "exa.search", "ok", "200", 1, 390120, 1000},
      {t + "T09:00:02.000000Z", "exa", "exa.search", "ok", "200", 2, 1650480, 1000},
      {t + "T09:00:03.000000Z", "exa", "exa.search", "-32602", "NULL", 0, 41, 1001},
      {t + "T09:01:00.000000Z", "serpapi", "serpapi.search", "-32603", "429", 1, 95210, 1000},
      {t + "T09:02:00.000000Z", "serper", "serper.search_news", "ok", "200", 1, 380400, 1001},
      {t + "T09:02:05.000000Z", "serper", "serper.search", "-32603", "NULL", 0, 52, 1001},
      {t + "T09:03:00.000000Z", "scrapfly", "scrapfly.scrape", "ok", "200", 1, 3204990, 1000},
      {last_month + "T22:00:00.000000Z", "exa", "exa.search", "-32603", "429", 1, 230000, 1000},
  };
  std::string sql = "DELETE FROM calls;";
  for (const Row& r : rows)
    sql += "INSERT INTO calls VALUES ('" + r.at + "', 'zelk_broker_" + r.service + "', '" +
           r.method + "', '" + r.outcome + "', " + r.status + ", " + std::to_string(r.sent) + ", " +
           std::to_string(r.micros) + ", " + std::to_string(r.uid) + ");";
  return sql;
}

TEST(Readme, CurlExamplesAnswerAsShown) {
  auto examples = readme_examples();
  ASSERT_GE(examples.size(), 12u) << "one example per method at least, and the python client";
  auto queries = readme_examples(/*queries=*/true);
  ASSERT_GE(queries.size(), 4u) << "the ledger's queries";

  MockProvider exa, serpapi, serper, scraperapi, scrapfly;
  script_providers(exa, serpapi, serper, scraperapi, scrapfly);
  TempDir var;
  const std::string ledger = var.path() + "/ledger.sqlite3";
  // The exa service as the README's pacing section sets it.
  MockServer server(
      {{"exa", &exa, "demo"},
       {"serpapi", &serpapi, "demo"},
       {"serper", &serper, "demo"},
       {"scraperapi", &scraperapi, "demo"},
       {"scrapfly", &scrapfly, "demo"}},
      {{"EXA_RATE_LIMIT", "5/s"}, {"EXA_MAX_CONCURRENT", "2"}, {"EXA_BUDGET", "1000/month"}},
      {.ledger = ledger});
  // The README writes S for the socket base directory; times differ from run to run.
  const std::regex times(R"re("(timestamp|since|renews_at)":"[^"]*")re");
  for (const auto& e : examples) {
    SCOPED_TRACE(e.command);
    std::string out =
        run_shell("S='" + server.socket_dir() + "'\nexport ZELK_SOCKET_DIR=\"$S\"\n" + e.command);
    if (out.empty() || out.back() != '\n') out += "\n";  // curl prints no final line feed
    EXPECT_EQ(std::regex_replace(out, times, R"("$1":"…")"),
              std::regex_replace(e.expected, times, R"("$1":"…")"));
  }

  // The README writes L for the ledger; the queries read the sample rows, dated this month.
  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(server.wait_exit(std::chrono::seconds(20)).has_value());
  sqlite(ledger, sample_rows());
  const std::regex day(R"(\d{4}-\d\d-\d\d)");
  for (const auto& q : queries) {
    SCOPED_TRACE(q.command);
    std::string out = run_shell("L='" + ledger + "'\n" + q.command);
    EXPECT_EQ(std::regex_replace(out, day, "YYYY-MM-DD"),
              std::regex_replace(q.expected, day, "YYYY-MM-DD"));
  }
}

}  // namespace
