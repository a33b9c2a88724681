#include "http/response.hpp"

#include <cassert>
#include <charconv>

#include "core/status_text.hpp"
#include "core/utc.hpp"

namespace zelk::http {

// A plain-text refusal whose text is kept in `text` (the connection's buffer).
Response refusal(std::string& text, unsigned status, std::string_view message) {
  text.assign(message);
  return {status, text_type, text, {}};
}

namespace {

// The head up to the content length's digits for one kind of answer (status, allow,
// content-type): each thread keeps the last it wrote, as most answers are of one kind.
struct HeadStart {
  unsigned status = 0;
  std::string allow, content_type;
  std::string text;  // "HTTP/1.1 200 OK\r\n...content-length: "

  const std::string& of(const Response& a) {
    if (status != a.status || allow != a.allow || content_type != a.content_type) {
      const std::string_view reason = reason_phrase(a.status);
      assert(!reason.empty());  // the server answers with registered codes only
      status = a.status;
      allow.assign(a.allow);
      content_type.assign(a.content_type);
      text.assign("HTTP/1.1 ").append(std::to_string(a.status)).append(" ").append(reason);
      text.append("\r\n");
      if (!allow.empty()) text.append("allow: ").append(allow).append("\r\n");
      if (!content_type.empty()) text.append("content-type: ").append(content_type).append("\r\n");
      text.append("content-length: ");
    }
    return text;
  }
};

}  // namespace

void serialise_head(std::string& out, const Response& a, bool closing) {
  thread_local HeadStart start;
  out.assign(start.of(a));
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof num, a.body.size()).ptr);
  if (closing) out.append("\r\nconnection: close");
  out.append("\r\ndate: ").append(utc::http_date_now()).append("\r\n\r\n");
}

}  // namespace zelk::http
