#include "http/describe.hpp"

namespace zelk {

std::string health_body(const ServiceInfo& info) {
  json::Object o;
  o.append_sorted("service", info.name);
  o.append_sorted("status", "ok");
  o.append_sorted("version", service_version);
  return json::write(o);
}

std::string discovery_body(const ServiceInfo& info) {
  json::Object o;
  o.append_sorted("description", info.manifest_description);
  o.append_sorted("name", info.name);
  o.append_sorted("protocol", "openrpc");
  o.append_sorted("title", info.title);
  o.append_sorted("version", service_version);
  return json::write(o);
}

}  // namespace zelk
