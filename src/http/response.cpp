#include "http/response.hpp"

#include <cassert>
#include <charconv>
#include <ctime>

#include "core/status_text.hpp"

namespace zelk::http {

// A plain-text refusal whose text is kept in `text` (the connection's buffer).
Response refusal(std::string& text, unsigned status, std::string_view message) {
  text.assign(message);
  return {status, text_type, text, {}};
}

void serialise_head(std::string& out, const Response& a, bool closing) {
  assert(!reason_phrase(a.status).empty());  // the server answers with registered codes only
  out.clear();
  char num[24];
  auto n = std::to_chars(num, num + sizeof num, a.status).ptr;
  out.append("HTTP/1.1 ").append(num, n).append(" ").append(reason_phrase(a.status)).append("\r\n");
  if (!a.allow.empty()) out.append("allow: ").append(a.allow).append("\r\n");
  if (!a.content_type.empty()) out.append("content-type: ").append(a.content_type).append("\r\n");
  n = std::to_chars(num, num + sizeof num, a.body.size()).ptr;
  out.append("content-length: ").append(num, n).append("\r\n");
  if (closing) out.append("connection: close\r\n");
  out.append("date: ").append(http_date()).append("\r\n\r\n");
}

std::string_view http_date() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return text;
}

}  // namespace zelk::http
