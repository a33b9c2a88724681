#include "http/routes.hpp"

#include <boost/beast/core/string.hpp>
#include <cassert>

#include "http/describe.hpp"

namespace zelk::http {

Routed route_of(std::string_view target, const rpc::Service& service) {
  target = target.substr(0, target.find('?'));
  if (target == "/rpc") return {Route::Rpc};
  if (target == "/openrpc.json") return {Route::OpenRpc};
  if (target == "/health") return {Route::Health};
  if (target == "/.well-known/zelkservice.json") return {Route::Discovery};
  for (const rpc::Page& page : service.pages)
    if (target == page.path) return {Route::Page, &page};
  return {};
}

bool is_json_content_type(std::string_view v) {
  if (v == json_type) return true;  // what nearly every client sends
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  auto semi = v.find(';');
  std::string_view mime = v.substr(0, semi);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  using boost::beast::iequals;
  std::string_view type = mime.substr(0, slash), sub = mime.substr(slash + 1);
  if (!iequals(type, "application") || sub.empty()) return false;
  if (sub.find_first_of(" \t/") != std::string_view::npos) return false;
  return iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json"));
}

Response describe(const Routed& routed, bool get_or_head, const rpc::Service& service,
                  std::string& text) {
  const Route route = routed.route;
  assert((route == Route::Page) == (routed.page != nullptr));
  if (route == Route::None) return {404, {}, {}, {}};
  if (!get_or_head) return {405, {}, {}, "GET,HEAD"};
  if (route == Route::OpenRpc) return {200, json_type, service.info.document, {}};
  if (route == Route::Page) {
    text = routed.page->body();
    return {200, json_type, text, {}};
  }
  text = route == Route::Health ? health_body(service.info) : discovery_body(service.info);
  return {200, json_type, text, {}};
}

std::optional<Response> rpc_refusal(bool post, const std::string_view* content_type,
                                    std::string& text) {
  if (!post) return Response{405, {}, {}, "POST"};
  if (!content_type || !is_json_content_type(*content_type))
    return refusal(text, 415, "Expected request with `Content-Type: application/json`");
  return std::nullopt;
}

}  // namespace zelk::http
