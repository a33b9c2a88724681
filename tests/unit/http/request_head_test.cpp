// The plain reading of a usual request head: whatever it takes, Beast's parser reads the same
// way (same method, target, fields the connection acts on, head length, and a body that is all
// there); the usual heads of real clients are taken; and everything out of the ordinary is left
// to Beast's parser, which has its own answers to it.
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/label.hpp"
#include "support/near_inputs.hpp"

namespace zelk::http {
namespace {

// Beast's parser, with the arena its fields come from: they live as long as this.
struct Beast {
  HeadArena arena;
  std::optional<HeadParser> parser;
};

// Beast's reading of a head at the front of `bytes`, or nothing when it reads no whole head
// there (incomplete, refused, or a Transfer-Encoding the connection refuses).
std::optional<PlainHead> beast_reading(std::string_view bytes, Beast& beast) {
  auto& [arena, parser] = beast;
  fresh_parser(parser, arena);
  boost::system::error_code ec;
  std::size_t used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser->is_header_done() || !transfer_coding_ok(*parser)) return std::nullopt;
  return PlainHead{head_of(*parser), used};
}

void expect_same(const PlainHead& plain, const PlainHead& beast, std::string_view bytes) {
  SCOPED_TRACE(test::label(std::string(bytes)));
  EXPECT_EQ(plain.size, beast.size);
  EXPECT_EQ(plain.head.method, beast.head.method);
  EXPECT_EQ(plain.head.target, beast.head.target);
  EXPECT_EQ(plain.head.content_type, beast.head.content_type);
  EXPECT_EQ(plain.head.content_length, beast.head.content_length);
  EXPECT_EQ(plain.head.keep_alive, beast.head.keep_alive);
  EXPECT_EQ(plain.head.expects_continue, beast.head.expects_continue);
  EXPECT_EQ(plain.head.body_done, beast.head.body_done);
  // The body it promises is all buffered.
  EXPECT_LE(plain.size + plain.head.content_length.value_or(0), bytes.size());
}

// Whenever the plain reader takes `bytes`, Beast's parser reads them alike.
void check_agrees(std::string_view bytes) {
  auto plain = read_plain_head(bytes);
  if (!plain) return;
  Beast parser;
  auto beast = beast_reading(bytes, parser);
  ASSERT_TRUE(beast) << test::label(std::string(bytes));
  expect_same(*plain, *beast, bytes);
}

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"ping.ping"})";

std::string post(std::string fields, std::string_view body = kBody) {
  return "POST /rpc HTTP/1.1\r\n" + fields + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(PlainHead, TakesTheUsualHeadsOfClientsAsBeastReadsThem) {
  const std::vector<std::string> heads = {
      // curl, Python's http.client, the benchmark's load generator, a bare GET.
      "POST /rpc HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
      "content-type: application/json\r\nContent-Length: 45\r\n\r\n" +
          kBody,
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\nContent-Length: 45\r\n"
      "Content-Type: application/json\r\n\r\n" +
          kBody,
      post("host: localhost\r\ncontent-type: application/json\r\n"),
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /openrpc.json HTTP/1.1\r\n\r\n",
      "GET /.well-known/zelkservice.json?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n",
      // Names in any case, spaces and tabs around values, an empty value, repeated fields.
      post("CONTENT-TYPE:\t application/json; charset=utf-8 \t\r\nConnection: Keep-Alive\r\n"),
      post("Content-Type:\r\nX-Empty: \r\n"),
      post("content-type: text/plain\r\ncontent-type: application/json\r\n"),
      post("connection: CLOSE\r\ncontent-type: application/json\r\n"),
      post("content-type: application/json\r\n", ""),
      // A body with the next request behind it.
      post("content-type: application/json\r\n") + "GET /health HTTP/1.1\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Length: 007\r\n\r\n1234567",
  };
  for (const std::string& head : heads) {
    auto plain = read_plain_head(head);
    ASSERT_TRUE(plain) << test::label(head);
    Beast parser;
    auto beast = beast_reading(head, parser);
    ASSERT_TRUE(beast) << test::label(head);
    expect_same(*plain, *beast, head);
  }
}

TEST(PlainHead, LeavesWhatIsOutOfTheOrdinaryToBeast) {
  const std::string big(plain_head_limit, 'a');
  const std::vector<std::string> heads = {
      "",
      "POST /rpc HTTP/1.1\r\ncontent-length: 45\r\n",             // no end yet
      post("content-type: application/json\r\n").substr(0, 100),  // body not all here
      "POST /rpc HTTP/1.0\r\n\r\n",
      "post /rpc HTTP/1.1\r\n\r\n",
      "PUT /rpc HTTP/1.1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\n\r\n",
      "GET  /health HTTP/1.1\r\n\r\n",
      "GET /h\x80 HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\n\r\n",
      "GET /health HTTP/1.1\r\nX_Name: 1\r\n\r\n",
      "GET /health HTTP/1.1\r\nName : 1\r\n\r\n",
      "GET /health HTTP/1.1\r\nName: caf\xc3\xa9\r\n\r\n",
      "GET /health HTTP/1.1\r\nName: a\r\n folded\r\n\r\n",
      "GET /health HTTP/1.1\r\nName: a\x7f\r\n\r\n",
      post("transfer-encoding: chunked\r\n"),
      post("expect: 100-continue\r\n"),
      post("upgrade: h2c\r\n"),
      post("proxy-connection: close\r\n"),
      post("connection: close, upgrade\r\n"),
      post("connection: close\r\nconnection: keep-alive\r\n"),
      post("content-length: 45\r\n"),
      "POST /rpc HTTP/1.1\r\ncontent-length: +5\r\n\r\n12345",
      "POST /rpc HTTP/1.1\r\ncontent-length: 5,5\r\n\r\n12345",
      "POST /rpc HTTP/1.1\r\ncontent-length:\r\n\r\n",
      "POST /rpc HTTP/1.1\r\ncontent-length: 1234567890123456\r\n\r\n",
      "GET /health HTTP/1.1\r\nx: " + big + "\r\n\r\n",
  };
  for (const std::string& head : heads) {
    EXPECT_FALSE(read_plain_head(head)) << test::label(head);
    check_agrees(head);
  }
}

// Every prefix of a few heads, and each of them with one byte changed to, or one byte put in
// of, the bytes a head's grammar turns on: the plain reader takes nothing Beast reads otherwise.
TEST(PlainHead, AgreesWithBeastOnEveryCutAndEveryChangedByte) {
  const std::vector<std::string> heads = {
      post("Host: x\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"),
      "GET /health?a=b HTTP/1.1\r\nconnection: close\r\nx-a:\tb \r\n\r\n",
      "HEAD / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
  };
  const std::string bytes = std::string("\0\t \r\n:;,-_0A/a\x7f\x80\xff", 17);
  for (const std::string& head : heads)
    test::for_each_near(head, bytes, [](const std::string& near) { check_agrees(near); });
}

}  // namespace
}  // namespace zelk::http
