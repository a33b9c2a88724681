// What each path of a service's socket serves. Routing is pure: a request's method, path and
// content type in, a response (or, for /rpc, the go-ahead to read and run the body) out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "rpc/rpc.hpp"

namespace zelk::http {

enum class Route { None, Rpc, OpenRpc, Health, Discovery, Page };

// Where a request goes: the route, and for Route::Page the service's page.
struct Routed {
  Route route = Route::None;
  const rpc::Page* page = nullptr;
};

// The route of a request target (its query ignored): the fixed routes, then the pages the
// service lists.
Routed route_of(std::string_view target, const rpc::Service& service);

// Accepts application/json and application/*+json, any case, parameters ignored.
bool is_json_content_type(std::string_view v);

// The response of every route but /rpc: 404 for an unknown path, 405 for a method other than
// GET and HEAD, else the description bodies and pages (their text kept in `text` when not a
// constant).
Response describe(const Routed& routed, bool get_or_head, const rpc::Service& service,
                  std::string& text);

// Why /rpc will not read a request: 405 for a method other than POST, 415 for a content type
// that is not JSON (`content_type` null when absent); nullopt when it goes ahead.
std::optional<Response> rpc_refusal(bool post, const std::string_view* content_type,
                                    std::string& text);

}  // namespace zelk::http
