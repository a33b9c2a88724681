// A response as the server writes it: status, a few headers and a body held elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace zelk::http {

inline constexpr std::string_view json_type = "application/json";
inline constexpr std::string_view text_type = "text/plain; charset=utf-8";

// One response, before serialisation. The body is a constant or text in the connection's
// reusable buffer.
struct Response {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string_view body;
  std::string_view allow;
};

// A plain-text refusal whose text is kept in `text` (the connection's buffer).
Response refusal(std::string& text, unsigned status, std::string_view message);

// Writes the head of a response whose body is `a.body` into `out` (reused): status line,
// allow, content-type, content-length, connection: close when `closing`, date.
void serialise_head(std::string& out, const Response& a, bool closing);

}  // namespace zelk::http
