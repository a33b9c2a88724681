// Test support: other programs run to completion, and the sqlite3 shell's view of a ledger.
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

// What a program printed and how it ended.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not start or a signal ended it
  std::string out;  // standard output and error, interleaved
};

// Runs `argv` (argv[0] looked up in PATH) with the test's environment.
Ran run(std::vector<std::string> argv);

// The sqlite3 shell's answer to `sql` on `file`, one row a line, columns joined by '|'; a
// failing statement fails the test.
std::string sqlite(const std::string& file, const std::string& sql);

}  // namespace zelk::test
