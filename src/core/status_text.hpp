// The reason phrases of HTTP status codes, for the server's answers and the brokers' messages.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// The registered reason phrase of `code` ("Not Found"), or empty for a code without one.
std::string_view reason_phrase(unsigned code);

// The status line's code and phrase: "404 Not Found"; a code without a registered phrase gives
// "599 <unknown status code>".
std::string status_text(unsigned code);

}  // namespace zelk
