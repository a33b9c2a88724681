// The serper broker: Google web, image and news search, JSON POSTs with the key in a header.
#include <string>
#include <string_view>
#include <utility>

#include "brokers/broker.hpp"
// openrpc_document: serper.openrpc.json, embedded at build time.
#include "brokers/providers/serper.openrpc.json.hpp"

namespace zelk::serper {

namespace {

using broker::Broker;
using broker::Method;

// A POST of {"num":N,"q":"..."} to the method's path.
Expected<https::Request, Failure> search(const Broker& broker, const Method& method,
                                         const json::Value& params) {
  auto search = broker::read_search(params);
  if (!search) return Unexpected(std::move(search).error());
  json::Object body;
  body.append_sorted("num", search->num_results);
  body.append_sorted("q", search->query);
  return https::Request{
      .method = https::Request::Method::Post,
      .url = broker.origin + std::string(method.target),
      .headers = {{"X-API-KEY", broker.key}, {"Content-Type", "application/json"}},
      .body = json::write(body),
  };
}

constexpr FieldMap web_fields[] = {{"snippet", "snippet"}, {"title", "title"}, {"url", "link"}};
constexpr FieldMap images_fields[] = {
    {"image_url", "imageUrl"}, {"source", "source"}, {"title", "title"}};
constexpr FieldMap news_fields[] = {
    {"date", "date"}, {"source", "source"}, {"title", "title"}, {"url", "link"}};

constexpr Method methods[] = {
    {"serper.search", "/search", search, broker::map_list, "organic", web_fields},
    {"serper.search_images", "/images", search, broker::map_list, "images", images_fields},
    {"serper.search_news", "/news", search, broker::map_list, "news", news_fields},
};

}  // namespace

const broker::Provider provider{
    .info = {.name = service_name("serper"),
             .title = "Zelk Broker Serper",
             .manifest_description = "Google search via serper.dev",
             .document = openrpc_document},
    .key_variable = "SERPER_API_KEYS",
    .url_variable = "SERPER_API_URL",
    .default_origin = "https://google.serper.dev",
    .errors = {.reason_phrase = true, .quote_body = false},
    .body = broker::Body::Json,
    .methods = methods,
};

}  // namespace zelk::serper
