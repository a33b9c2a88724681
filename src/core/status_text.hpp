// The reason phrases of HTTP status codes, for the server's answers and the brokers' messages.
#pragma once

#include <string_view>

namespace zelk::http {

// The registered reason phrase of `code` ("Not Found"), or empty for a code without one.
std::string_view reason_phrase(unsigned code);

}  // namespace zelk::http
