// Directories the server keeps its sockets and files in, and the text of operating-system errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Why an existing directory must not be used, or nullopt when it is safe (or absent): it must
// belong to this process's user or root, and others must not be able to write to it (unless its
// sticky bit is set): whoever can write there can replace what the server keeps in it. `what`
// names the directory in the message ("socket directory").
std::optional<std::string> unsafe_dir(const std::string& dir, std::string_view what);

// The text of an operating-system error: "Permission denied (os error 13)".
std::string os_error_text(int err);

}  // namespace zelk
