// What the brokers share, written once over a table of every broker method (built from the
// registry, each with the sample exchange kept beside its provider's tests) and run through
// the real server binary: a client hanging up abandons the provider call, parameters are checked
// before the key, the envelope around results and failures, unknown method names, and
// rpc.discover. Each broker is pointed at a mock provider of its own, so "the provider saw
// nothing" can be told per broker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokers/broker.hpp"
#include "core/json.hpp"
#include "support/method_samples.hpp"
#include "support/mock_provider.hpp"
#include "support/mock_server.hpp"
#include "support/server.hpp"

using namespace zelk::test;

namespace {

// One broker method and a provider exchange just big enough to show its result shape: the
// method from the registry, the exchange from the samples kept with its provider's tests.
struct Row {
  std::string service;          // short socket name
  std::string method;           //
  const char* key_variable;     //
  const char* params;           // valid params
  const char* missing_params;   // params without the required parameter
  const char* missing_message;  // the -32602 message for missing_params
  const char* path;             // provider path the mock answers on
  const char* content_type;     // of the provider's answer
  const char* answer;           // a 2xx provider body...
  const char* result;           // ...and the result it maps to
};

// Every method of every registered provider that has a sample, provider by provider in their
// start order and each provider's methods in table order
// (BrokersSharedTable.EveryRegisteredMethodHasASample names the methods without one).
const std::vector<Row>& rows() {
  static const std::vector<Row> all = [] {
    std::vector<Row> out;
    for (const zelk::broker::Provider* provider : zelk::broker::registered_providers()) {
      std::string service(provider->info.name);
      assert(service.starts_with("zelk_broker_"));
      service.erase(0, std::string_view("zelk_broker_").size());
      for (const zelk::broker::Method& method : provider->methods)
        if (const MethodSample* s = method_sample(method.name))
          out.push_back({service, std::string(method.name), provider->key_variable, s->params,
                         s->missing_params, s->missing_message, s->path, s->content_type, s->answer,
                         s->result});
    }
    return out;
  }();
  return all;
}

// The name of the one member of a row's valid params.
std::string required_name(const Row& row) {
  const std::string_view params = row.params;
  assert(params.substr(0, 2) == "{\"" && params.find("\":") != std::string_view::npos);
  return std::string(params.substr(2, params.find("\":") - 2));
}

Answer answer(const Row& row) {
  return Answer::of(200, row.answer).with_header("Content-Type", row.content_type);
}

// The short names of the services in the table, each once, in table order.
std::vector<std::string> services() {
  std::vector<std::string> names;
  for (const Row& row : rows())
    if (std::find(names.begin(), names.end(), row.service) == names.end())
      names.push_back(row.service);
  return names;
}

std::string key_for(std::string_view service) {
  return "key-of-" + std::string(service);
}

// A request body: `fields` (members before "method", each with its trailing comma), the method
// and, when given, params.
std::string request(std::string_view fields, std::string_view method,
                    std::optional<std::string_view> params) {
  std::string body = "{" + std::string(fields) + R"("method":")" + std::string(method) + "\"";
  if (params) body += R"(,"params":)" + std::string(*params);
  return body + "}";
}

std::string success(std::string_view id, std::string_view result) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) +
         "}";
}

std::string failure(std::string_view id, std::int64_t code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"("},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

std::string post(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string trace(const Row& row, std::string_view detail = {}) {
  return std::string(row.method) + " " + std::string(detail);
}

// Whether the provider request carries `key` anywhere a broker may put it (query or header).
bool carries(const Recorded& r, const std::string& key) {
  if (r.target.find(key) != std::string::npos) return true;
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return h.second == key; });
}

enum class Keys { Given, Unset, Empty, NotUtf8 };

const char* key_state(Keys keys) {
  switch (keys) {
    case Keys::Given:
      return "Given";
    case Keys::Unset:
      return "Unset";
    case Keys::Empty:
      return "Empty";
    case Keys::NotUtf8:
      return "NotUtf8";
  }
  return "?";
}

void PrintTo(Keys keys, std::ostream* os) {
  *os << key_state(keys);
}

// Every broker pointed at a mock of its own; the server is started by each test.
class BrokersShared : public ::testing::Test {
 protected:
  BrokersShared() {
    for (const std::string& service : services())
      mocks_.emplace(service, std::make_unique<MockProvider>());
  }

  MockProvider& mock(std::string_view service) { return *mocks_.at(std::string(service)); }

  // Each broker pointed at its mock, with keys as `keys` says.
  std::vector<Mocked> brokers(Keys keys) const {
    std::vector<Mocked> out;
    for (const auto& [service, mock] : mocks_) {
      std::optional<std::string> key;
      switch (keys) {
        case Keys::Given:
          key = key_for(service);
          break;
        case Keys::Unset:
          break;
        case Keys::Empty:
          key = "";
          break;
        case Keys::NotUtf8:
          key = "k\xFF";
          break;
      }
      out.push_back({service, mock.get(), key});
    }
    return out;
  }

  // Scripts every row's answer. Methods that share a provider path (SerpApi's engines) get one
  // JSON answer holding the members each of them reads.
  void answer_all() {
    std::map<std::pair<std::string, std::string>, std::pair<const Row*, std::string>> answers;
    for (const Row& row : rows()) {
      auto& [first, body] = answers[{row.service, row.path}];
      if (!first) {
        first = &row;
        body = row.answer;
        continue;
      }
      assert(body.front() == '{' && row.answer[0] == '{');
      body.back() = ',';
      body += std::string_view(row.answer).substr(1);
    }
    for (const auto& [where, answer] : answers)
      mock(where.first)
          .on(where.second, Answer::of(200, answer.second)
                                .with_header("Content-Type", answer.first->content_type));
  }

  std::size_t provider_requests() const {
    std::size_t n = 0;
    for (const auto& [service, mock] : mocks_) n += mock->requests().size();
    return n;
  }

  std::map<std::string, std::unique_ptr<MockProvider>> mocks_;
};

// The table is every registered method: a provider's methods each need a sample exchange
// (add_method_samples, beside the provider's own server tests).
TEST(BrokersSharedTable, EveryRegisteredMethodHasASample) {
  std::size_t methods = 0;
  for (const zelk::broker::Provider* provider : zelk::broker::registered_providers())
    for (const zelk::broker::Method& method : provider->methods) {
      ++methods;
      EXPECT_NE(method_sample(method.name), nullptr) << "no sample for " << method.name;
    }
  EXPECT_EQ(rows().size(), methods);
}

// A caller that goes away while its call waits on the provider takes the provider call with it,
// whether it ends only its sending side or closes the connection; the service then answers the
// next call as before.
TEST_F(BrokersShared, ClientHangingUpAbandonsTheProviderCall) {
  MockServer server(brokers(Keys::Given));
  for (const Row& row : rows()) {
    MockProvider& provider = mock(row.service);
    for (bool half_close : {true, false}) {
      SCOPED_TRACE(trace(row, half_close ? "half-close" : "close"));
      provider.on(row.path, answer(row).delayed(120s));
      const std::size_t seen = provider.requests().size();
      const std::size_t abandoned = provider.abandoned();
      int fd = connect_unix(server.socket(row.service));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, post(request(R"("id":1,)", row.method, row.params))));
      ASSERT_TRUE(provider.wait_requests(seen + 1, 30s));
      if (half_close) {
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(provider.wait_abandoned(abandoned + 1, 30s));
        EXPECT_EQ(read_until_close(fd, 30s), "");
      } else {
        ::close(fd);
        fd = -1;
        EXPECT_TRUE(provider.wait_abandoned(abandoned + 1, 30s));
      }
      if (fd >= 0) ::close(fd);

      provider.on(row.path, answer(row));
      EXPECT_EQ(rpc(server.socket(row.service), request(R"("id":2,)", row.method, row.params)),
                success("2", row.result));
      EXPECT_EQ(provider.requests().size(), seen + 2);
    }
  }
  EXPECT_TRUE(server.running());
}

// A caller whose request and end of stream are both waiting when the server reads them gets
// no answer, though the provider answers at once: the call is dropped as soon as it is seen.
TEST_F(BrokersShared, ClientEndingItsSendingSideWithTheRequestGetsNoAnswer) {
  answer_all();
  MockServer server(brokers(Keys::Given));
  for (const Row& row : rows()) {
    SCOPED_TRACE(trace(row, "request and end of stream together"));
    int fd = connect_unix(server.socket(row.service));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(stop_process(server.pid()));
    const bool sent = send_all(fd, post(request(R"("id":1,)", row.method, row.params)));
    ::shutdown(fd, SHUT_WR);
    ::kill(server.pid(), SIGCONT);
    ASSERT_TRUE(sent);
    EXPECT_EQ(read_until_close(fd, 30s), "");
    ::close(fd);
  }
  EXPECT_TRUE(server.running());
}

// Without a usable key, a call with bad params still reports the params, and a good call
// reports the key; no provider hears of either.
class KeylessBrokers : public BrokersShared, public ::testing::WithParamInterface<Keys> {};

TEST_P(KeylessBrokers, ParametersAreCheckedBeforeTheKey) {
  answer_all();
  MockServer server(brokers(GetParam()));
  for (const Row& row : rows()) {
    const std::string socket = server.socket(row.service);
    // The valid params hold the required parameter alone; it is given here with each wrong
    // type, and under its name with a capital letter.
    const std::string name = required_name(row);
    const std::string member = R"({")" + name + R"(":)";
    std::string capitalised = row.params;
    capitalised[2] = static_cast<char>(std::toupper(capitalised[2]));
    // Besides: empty, absent and null params, a scalar, and positional params (never read).
    std::vector<std::optional<std::string>> bad = {row.missing_params,
                                                   member + "null}",
                                                   member + "5}",
                                                   member + "true}",
                                                   member + R"({"0":"x"}})",
                                                   capitalised,
                                                   "{}",
                                                   std::nullopt,
                                                   "null",
                                                   R"("x")",
                                                   R"(["x"])",
                                                   std::string("[") + row.params + "]"};
    // A string or an array, whichever the parameter is not.
    const bool wants_string = row.params[member.size()] == '"';
    bad.push_back(member + (wants_string ? R"(["x"]})" : R"("x"})"));
    for (const auto& params : bad) {
      SCOPED_TRACE(trace(row, params.value_or("(absent)")));
      EXPECT_EQ(rpc(socket, request(R"("id":1,)", row.method, params)),
                failure("1", -32602, row.missing_message));
    }
    SCOPED_TRACE(trace(row, row.params));
    EXPECT_EQ(
        rpc(socket, request(R"("id":2,)", row.method, row.params)),
        failure("2", -32603, std::string(row.key_variable) + " environment variable not set"));
  }
  EXPECT_EQ(provider_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(KeyStates, KeylessBrokers,
                         ::testing::Values(Keys::Unset, Keys::Empty, Keys::NotUtf8),
                         [](const ::testing::TestParamInfo<Keys>& info) {
                           return std::string(key_state(info.param));
                         });

// The envelope is the same on every method: the id comes back as sent (none and null alike as
// null, numbers in the server's notation), members in byte order, status 200 and a JSON type.
TEST_F(BrokersShared, EnvelopeEchoesTheIdAroundResultsAndFailures) {
  struct Id {
    const char* fields;  // members before "method"
    const char* echoed;  // the id as the answer writes it
  };
  const Id ids[] = {
      {R"("jsonrpc":"2.0","id":7,)", "7"},
      {R"("id":"call \"7\"",)", R"("call \"7\"")"},
      {"", "null"},
      {R"("id":null,"jsonrpc":"1.0",)", "null"},
      {R"("id":2.50,)", "2.5"},
      {R"("id":1e2,)", "100.0"},
      {R"("id":-9007199254740993,)", "-9007199254740993"},
      {R"("id":{"b":[true],"a":1},)", R"({"a":1,"b":[true]})"},
  };
  answer_all();
  MockServer server(brokers(Keys::Given));
  for (const Row& row : rows()) {
    const std::string socket = server.socket(row.service);
    for (const Id& id : ids) {
      SCOPED_TRACE(trace(row, id.fields));
      auto ok = http_post(socket, "/rpc", request(id.fields, row.method, row.params));
      EXPECT_EQ(ok.status, 200);
      EXPECT_EQ(ok.header("content-type"), "application/json");
      EXPECT_EQ(ok.body, success(id.echoed, row.result));

      auto bad = http_post(socket, "/rpc", request(id.fields, row.method, row.missing_params));
      EXPECT_EQ(bad.status, 200);
      EXPECT_EQ(bad.header("content-type"), "application/json");
      EXPECT_EQ(bad.body, failure(id.echoed, -32602, row.missing_message));
    }
  }
  // One provider request per successful call, each with the broker's own key.
  for (const std::string& service : services()) {
    SCOPED_TRACE(service);
    const auto seen = mock(service).requests();
    const auto methods = std::count_if(rows().begin(), rows().end(),
                                       [&](const Row& r) { return r.service == service; });
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(methods) * std::size(ids));
    for (const Recorded& r : seen) EXPECT_TRUE(carries(r, key_for(service))) << r.target;
  }
}

// Names close to a served one are no match: the whole name is compared, letter case included,
// and a broker serves only its own methods and rpc.discover.
TEST_F(BrokersShared, NamesNearTheRealOnesAreNotFound) {
  answer_all();
  MockServer server(brokers(Keys::Given));
  for (const Row& row : rows()) {
    const std::string m = row.method;
    std::string upper = m;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::string capital = m;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    // Another name in the service's own form, and every method the other services serve.
    std::string capital_operation = m;
    capital_operation[m.find('.') + 1] =
        static_cast<char>(std::toupper(capital_operation[m.find('.') + 1]));
    std::vector<std::string> names = {upper,
                                      capital,
                                      capital_operation,
                                      m + " ",
                                      " " + m,
                                      m.substr(0, m.size() - 1),
                                      m + "s",
                                      m.substr(0, m.find('.') + 1),
                                      m.substr(m.find('.') + 1),
                                      "",
                                      "rpc.discover "};
    for (const Row& other : rows())
      if (std::string_view(other.service) != row.service) names.push_back(other.method);
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(row.service) + " '" + name + "'");
      EXPECT_EQ(rpc(server.socket(row.service), request(R"("id":3,)", name, row.params)),
                failure("3", -32601, "Method not found: " + name));
    }
  }
  EXPECT_EQ(provider_requests(), 0u);
}

// rpc.discover answers the stored document, parsed and written compactly: exactly the bytes of
// GET /openrpc.json re-written, listing the service's methods in table order and then itself.
TEST_F(BrokersShared, DiscoverAnswersTheStoredDocument) {
  MockServer server(brokers(Keys::Given));
  for (const std::string& service : services()) {
    SCOPED_TRACE(service);
    auto document = http_request(server.socket(service), "GET", "/openrpc.json");
    ASSERT_EQ(document.status, 200);
    auto parsed = zelk::json::parse(document.body);
    ASSERT_TRUE(parsed);
    const std::string compact = zelk::json::write(*parsed);
    EXPECT_EQ(rpc(server.socket(service), R"({"jsonrpc":"2.0","id":5,"method":"rpc.discover"})"),
              success("5", compact));

    std::size_t after = 0;
    for (const Row& row : rows()) {
      if (row.service != service) continue;
      const std::size_t at = compact.find(R"("name":")" + std::string(row.method) + "\"");
      EXPECT_NE(at, std::string::npos) << row.method;
      EXPECT_GT(at, after) << row.method << " out of table order";
      after = at;
    }
    const std::size_t discover = compact.find(R"("name":"rpc.discover")");
    EXPECT_NE(discover, std::string::npos);
    EXPECT_GT(discover, after);
  }
  EXPECT_EQ(provider_requests(), 0u);
}

}  // namespace
