// zelk-mcp's reading of a broker's answer: whenever the quick check hands a result on as the
// bytes it came in, the full reading must agree. The answer reads as an object with a result
// and no error, writing it again gives the same bytes, and the result's bytes are what writing
// the result gives. And a string literal written in two passes is the writer's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "mcp/result_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto result = mcp::written_result(bytes)) {
    auto envelope = json::parse(bytes, true);
    if (!envelope) fuzz::fail("vouched for an answer that does not read", bytes);
    fuzz::check(envelope->is_object(), "vouched for an answer that is not an object", bytes);
    fuzz::check(envelope->find("error") == nullptr, "vouched for an answer with an error", bytes);
    const json::Value* read = envelope->find("result");
    if (!read) fuzz::fail("vouched for an answer without a result", bytes);
    fuzz::check(json::write(*envelope) == bytes, "the answer is not in the written form", bytes);
    fuzz::check(json::write(*read) == *result, "the result's bytes differ from its writing", bytes);
  }

  if (fuzz::utf8_ok(bytes)) {
    std::string ours;
    mcp::append_string_literal(ours, bytes);
    std::string writers;
    json::write_string(writers, bytes);
    fuzz::check(ours == writers, "the string literal differs from the writer's", bytes);
  }
  return 0;
}
