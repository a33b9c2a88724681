// What every socket of the running server sends for GET /openrpc.json is its document's file,
// byte for byte: ping's (src/brokers/ping.openrpc.json) and each registered provider's
// (src/brokers/providers/<name>.openrpc.json).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "brokers/broker.hpp"
#include "support/server.hpp"

using namespace zelk::test;

namespace {

TEST(ServedOpenRpcDocuments, AreTheFiles) {
  // Each service's short name and its document's file below src/.
  std::vector<std::pair<std::string, std::string>> services = {
      {"ping", "brokers/ping.openrpc.json"}};
  for (const zelk::broker::Provider* provider : zelk::broker::registered_providers()) {
    std::string name(provider->info.name);
    ASSERT_TRUE(name.starts_with("zelk_broker_")) << name;
    name.erase(0, std::string_view("zelk_broker_").size());
    services.emplace_back(name, "brokers/providers/" + name + ".openrpc.json");
  }
  ServerProcess server;
  for (const auto& [name, file] : services) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/src/" + file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(bytes.empty()) << "cannot read src/" << file;
    auto answer = http_request(server.socket(name), "GET", "/openrpc.json");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, bytes);
  }
}

}  // namespace
