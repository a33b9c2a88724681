// UTF-8 checks for text from outside: whether bytes are well-formed, and a lossy decoding that
// replaces what is not. Used by the JSON reader, the log, the socket paths, the environment
// readers and the brokers' answers.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool valid_utf8(std::string_view bytes);
// UTF-8 decoding with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zelk
