// A broker's result handed to the host as the bytes it came in. The broker writes its answer
// with the same JSON writer the bridge would use on the parsed result, so the result's text is
// usually already the text that parse-then-write would give: that is checked in one pass over
// the bytes, without building the tree. Anything the check cannot vouch for (a key with an
// escape, a number whose notation it cannot confirm cheaply, deep nesting, blanks) makes it
// decline, and the caller goes through the tree as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::mcp {

// The text of the "result" member of a broker's JSON-RPC answer, when the whole answer is
// exactly what json::write makes of the value json::parse reads from it, and has a result and no
// error; nullopt otherwise (then only the tree can tell what to answer).
std::optional<std::string_view> written_result(std::string_view envelope);

// Appends s as a JSON string literal: the same bytes as json::write_string, in two passes
// over s (count, then copy with the escapes in place) rather than an append per escape, which
// matters for JSON text, where a quote comes every few bytes. Text with a control byte goes to
// json::write_string (JSON text in the writer's form has none).
void append_string_literal(std::string& out, std::string_view s);

}  // namespace zelk::mcp
