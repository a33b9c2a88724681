// JSON reader and writer: any bytes, read whole and as a prefix. What reads must write out as
// text that reads back to the same value and writes the same text again; every string read is
// valid UTF-8; lossy_utf8 always yields valid UTF-8 and leaves valid input untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "rpc/outcome.hpp"

namespace {

using namespace zelk;

bool strings_valid(const json::Value& v) {
  if (v.is_string()) return fuzz::utf8_ok(v.as_string());
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (!strings_valid(e)) return false;
  } else if (v.is_object()) {
    for (const auto& m : v.as_object().members())
      if (!fuzz::utf8_ok(m.key) || !strings_valid(m.value)) return false;
  }
  return true;
}

void round_trip(const json::Value& v) {
  fuzz::check(fuzz::well_ordered(v), "members out of order");
  fuzz::check(strings_valid(v), "a string read is not valid UTF-8");
  std::string text = json::write(v);
  fuzz::check(fuzz::utf8_ok(text), "written text is not valid UTF-8", text);
  auto again = json::parse(text, true);
  if (!again)
    fuzz::fail("written text does not read back", again.error().describe() + " | " + text);
  fuzz::check(fuzz::same(v, *again), "written text reads back to another value", text);
  fuzz::check(json::write(*again) == text, "second write differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(bytes, true);
  auto prefix = json::parse(bytes, false);
  if (whole) {
    round_trip(*whole);
    // A complete document is also a valid prefix, read to the same value.
    if (!prefix) fuzz::fail("reads whole but not as a prefix", prefix.error().describe());
    fuzz::check(fuzz::same(*whole, *prefix), "whole and prefix reads differ");
  } else {
    fuzz::check(!whole.error().message.empty(), "error without a message");
    std::string described = whole.error().describe();
    fuzz::check(fuzz::utf8_ok(described), "error text is not valid UTF-8", described);
  }
  if (prefix) round_trip(*prefix);

  std::string lossy = zelk::lossy_utf8(bytes);
  fuzz::check(fuzz::utf8_ok(lossy), "lossy_utf8 output is not valid UTF-8");
  const bool valid = fuzz::utf8_ok(bytes);
  fuzz::check(zelk::valid_utf8(bytes) == valid, "valid_utf8 disagrees", bytes);
  if (valid) fuzz::check(lossy == bytes, "lossy_utf8 changed valid input");

  // Any valid text as a string value: written and read back byte for byte.
  std::string quoted;
  json::write_string(quoted, lossy);
  auto s = json::parse(quoted, true);
  if (!s) fuzz::fail("a written string does not read back", s.error().describe());
  fuzz::check(s->is_string() && s->as_string() == lossy, "string round trip differs", quoted);
  return 0;
}
