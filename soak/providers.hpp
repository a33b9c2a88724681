// The stand-in providers behind the servers: the test suite's mock, over HTTPS and plain HTTP,
// acting out whatever failure a request names, and two loopback ports that refuse connections.
//
// A request names its script as "zk.<kind>.<id>" anywhere in its target or body: ok, slow,
// hang, jitter, slowbody, trickle, cuthead, cutbody, nonjson, e500 or loop.
#pragma once

#include <string>

#include "support/mock_provider.hpp"

namespace zelk::soak {

// The answers of the stand-in providers and what the brokers make of them.
namespace provider {
inline const std::string exa_search =
    R"({"requestId":"r1","results":[{"id":"https://en.wikipedia.org/wiki/Unix_domain_socket","title":"Unix domain socket - Wikipedia","url":"https://en.wikipedia.org/wiki/Unix_domain_socket","score":0.91,"publishedDate":"2024-01-01"}]})";
inline const std::string exa_search_result =
    R"({"results":[{"score":0.91,"title":"Unix domain socket - Wikipedia","url":"https://en.wikipedia.org/wiki/Unix_domain_socket"}]})";
inline const std::string exa_contents =
    R"({"results":[{"id":"https://example.com/","title":"Example Domain","url":"https://example.com/","text":"This domain is for use in illustrative examples in documents."}]})";
inline const std::string exa_contents_result =
    R"({"results":[{"text":"This domain is for use in illustrative examples in documents.","title":"Example Domain","url":"https://example.com/"}]})";
inline const std::string serpapi_web =
    R"({"search_metadata":{"status":"Success"},"organic_results":[{"position":1,"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine."}]})";
inline const std::string serpapi_images =
    R"({"images_results":[{"title":"Socket diagram","original":"https://example.com/socket.png","source":"example.com","thumbnail":"https://example.com/t.png"}]})";
inline const std::string serpapi_news =
    R"({"news_results":[{"title":"Sockets in the news","link":"https://example.com/news","source":{"name":"Example News"},"date":"2 hours ago"}]})";
inline const std::string serper_web =
    R"({"organic":[{"title":"unix(7) - Linux manual page","link":"https://man7.org/linux/man-pages/man7/unix.7.html","snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine.","position":1}]})";
inline const std::string serper_images =
    R"({"images":[{"title":"Socket diagram","imageUrl":"https://example.com/socket.png","source":"example.com"}]})";
inline const std::string serper_news =
    R"({"news":[{"title":"Sockets in the news","link":"https://example.com/news","source":"Example News","date":"2 hours ago"}]})";
inline const std::string web_result =
    R"({"results":[{"snippet":"The AF_UNIX socket family is used to communicate between processes on the same machine.","title":"unix(7) - Linux manual page","url":"https://man7.org/linux/man-pages/man7/unix.7.html"}]})";
inline const std::string images_result =
    R"({"results":[{"image_url":"https://example.com/socket.png","source":"example.com","title":"Socket diagram"}]})";
// SerpApi gives a news result's source as an object; its name is the source.
inline const std::string serpapi_news_result =
    R"({"results":[{"date":"2 hours ago","source":"Example News","title":"Sockets in the news","url":"https://example.com/news"}]})";
inline const std::string serper_news_result =
    R"({"results":[{"date":"2 hours ago","source":"Example News","title":"Sockets in the news","url":"https://example.com/news"}]})";
inline const std::string page = "<html><body><h1>Example Domain</h1></body></html>";
inline const std::string scrapfly_page =
    R"({"result":{"content":"<html><body><h1>Example Domain</h1></body></html>","status_code":200}})";
inline const std::string page_result =
    R"({"content":"<html><body><h1>Example Domain</h1></body></html>","status_code":200})";
inline const std::string not_json = "<html>surely not JSON</html>";
inline const std::string boom = "upstream exploded";
}  // namespace provider

// Where the servers find their providers.
struct Origins {
  std::string https;  // the main mock
  std::string http;   // the plain-http mock
  std::string closed_https, closed_http;
};

// A loopback TCP port that refuses connections: bound, never listening.
struct ClosedPort {
  int fd = -1;
  unsigned port = 0;
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
};

// The two mocks, scripted, and the two closed ports, for as long as the run lasts.
struct StandIns {
  StandIns();
  test::MockProvider mock{test::MockProvider::Mode::Https};
  test::MockProvider plain{test::MockProvider::Mode::Http};
  ClosedPort closed_a, closed_b;
  Origins origins;
};

}  // namespace zelk::soak
