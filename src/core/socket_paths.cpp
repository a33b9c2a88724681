#include "core/socket_paths.hpp"

#include "core/utf8.hpp"

namespace zelk {

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

std::string socket_base_dir(const char* zelk_socket_dir, const char* home) {
  if (zelk_socket_dir && valid_utf8(zelk_socket_dir)) return zelk_socket_dir;
  std::string_view h = home && valid_utf8(home) ? home : "";
  return join_path(h, "zelk/var/sockets");
}

std::string socket_path(std::string_view base, std::string_view service) {
  return join_path(join_path(base, service), "rpc.sock");
}

}  // namespace zelk
