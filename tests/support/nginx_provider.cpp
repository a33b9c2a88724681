#include "support/nginx_provider.hpp"

#include "support/test_ca.hpp"

namespace zelk::test {

bool NginxProvider::start(std::string_view listen, std::string_view server_extra) {
  port_ = unused_port();
  nginx_.write("cert.pem", test_pki().server_cert_pem);
  nginx_.write("key.pem", test_pki().server_key_pem);
  const std::string d = nginx_.path("");
  std::string conf = "daemon off;\nworker_processes 1;\npid " + d + "nginx.pid;\nerror_log " + d +
                     "error.log warn;\nevents { worker_connections 256; }\nhttp {\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + d + temp + ";\n";
  conf += "  log_format seen '$connection $server_protocol $request_uri';\n";
  conf += "  access_log " + d + "access.log seen;\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " " + std::string(listen) +
          ";\n    ssl_certificate " + d + "cert.pem;\n    ssl_certificate_key " + d +
          "key.pem;\n    location = /search {\n      default_type application/json;\n"
          "      return 200 '{\"results\":[]}';\n    }\n    " +
          std::string(server_extra) + "\n  }\n}\n";
  nginx_.write("nginx.conf", conf);
  return nginx_.start({"-p", d, "-c", nginx_.path("nginx.conf"), "-e", d + "error.log"}, port_);
}

}  // namespace zelk::test
