// The broker's result carried through zelk-mcp as the bytes it came in: whatever the check
// vouches for must be exactly what parsing the answer and writing its result gives, on awkward
// notation and on random values; and the string literal of the text must be the writer's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mcp/result_text.hpp"

namespace {

namespace json = zelk::json;
using zelk::mcp::append_string_literal;
using zelk::mcp::written_result;

// The result text the bridge built before the carried path: parsed, then written; nullopt when
// the answer does not parse, is no object or has no result.
std::optional<std::string> tree_result(std::string_view envelope) {
  auto parsed = json::parse(envelope);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* result = parsed->find("result");
  if (!result) return std::nullopt;
  return json::write(*result);
}

std::string envelope_of(std::string_view result) {
  return R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

// Checks that a carried result is the tree's, and returns whether the answer was carried.
bool carried_as_tree(std::string_view envelope) {
  std::optional<std::string_view> carried = written_result(envelope);
  if (carried) {
    EXPECT_EQ(std::optional<std::string>(std::string(*carried)), tree_result(envelope)) << envelope;
  }
  return carried.has_value();
}

TEST(McpResultText, AwkwardNotationIsCarriedOnlyWhenWrittenAlike) {
  struct Case {
    std::string result;
    bool carried;  // false: only the tree can answer (not in the writer's form, or unsure)
  };
  const std::string long_text(100000, 'x');
  const std::vector<Case> cases = {
      // numbers
      {"0", true},
      {"-0", false},  // read as the integer 0
      {"-1", true},
      {"123456789012345678", true},
      {"1234567890123456789", true},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},  // beyond 64 bits: read as a double
      {"99999999999999999999", false},
      {"-9223372036854775808", true},
      {"-9223372036854775809", false},
      {"-18446744073709551615", false},
      {"1.0", true},
      {"-1.0", true},
      {"0.0", true},
      {"-0.0", true},
      {"0.00", false},
      {"1.50", false},
      {"1.5", true},
      {"100.0", true},
      {"100.00", false},
      {"0.99", true},
      {"0.013", true},
      {"0.00001", true},
      {"0.000001", false},  // written 1e-6
      {"1e-6", true},
      {"1e-06", false},
      {"123456789012345.0", true},
      {"1234567890123456.0", true},  // 16 digits: confirmed by writing it again
      {"12345678901234567.0", false},
      {"1e+16", true},
      {"1e16", false},
      {"1E+16", false},
      {"1.5e-7", true},
      {"1.5e-07", false},
      {"0.30000000000000004", true},
      {"0.3000000000000000444", false},
      {"5e-324", true},
      {"4e-324", false},
      {"2.2250738585072014e-308", true},
      {"1.7976931348623157e+308", true},
      {"1e400", false},  // out of range: the reader refuses it
      {"-1e400", false},
      {"1e-400", false},  // read as 0.0
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      // literals
      {"null", true},
      {"true", true},
      {"false", true},
      {"nul", false},
      {"True", false},
      // strings
      {R"("")", true},
      {R"("plain")", true},
      {"\"caf\xc3\xa9\"", true},
      {R"("caf\u00e9")", false},  // written as the raw bytes
      {R"("\u0000\u001f\u0001")", true},
      {R"("\u001F")", false},
      {R"("\n\t\r\b\f\"\\")", true},
      {R"("\u0008")", false},  // the writer has short forms for these five
      {R"("\u0009")", false},
      {R"("\u000a")", false},
      {R"("\u000c")", false},
      {R"("\u000d")", false},
      {R"("\u000b\u000e\u007f")", false},
      {R"("\/")", false},
      {"\"\x7f\"", true},
      {"\"a\nb\"", false},          // a raw control byte: the reader refuses it
      {"\"\xff\"", false},          // not UTF-8
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate
      {R"("\ud83d\ude00")", false},
      {"\"\xf0\x9f\x98\x80\"", true},
      {R"("\ud83d")", false},
      {R"("\x")", false},
      {R"("unterminated)", false},
      {"\"" + long_text + "\"", true},
      {"\"" + long_text + "\\\"" + long_text + "\"", true},
      // containers
      {"{}", true},
      {"[]", true},
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {R"({"b":1,"a":2})", false},  // written sorted
      {R"({"a":1,"a":2})", false},  // the last one is kept
      {R"({"":1,"a":2})", true},
      {R"({"a":1,"ab":2,"b":3})", true},
      {"{\"Z\":1,\"a\":2,\"\xc3\xa9\":3}", true},
      {R"({"a\u0000":1})", false},  // keys with escapes are left to the tree
      {R"({"a" :1})", false},
      {R"({ "a":1})", false},
      {R"([1, 2])", false},
      {"[1,2]\n", false},
      {R"([1,])", false},
      {R"({"a":[1}])", false},  // closed by the wrong brackets
      {R"([{"a":1]})", false},
      {R"({"a":[1})", false},
      {R"([{"a":1])", false},
      {R"({"a":1,})", false},
      {R"([1 2])", false},
      {std::string(99, '[') + std::string(99, ']'), true},
      {std::string(100, '[') + std::string(100, ']'), false},  // deep: left to the tree
      {std::string(200, '[') + std::string(200, ']'), false},  // the reader refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 60));
    EXPECT_EQ(carried_as_tree(envelope_of(c.result)), c.carried);
  }
}

TEST(McpResultText, TheEnvelopeIsCarriedOnlyWithAResultAndNoError) {
  struct Case {
    std::string envelope;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"a":1}})", R"({"a":1})"},
      {R"({"id":"x","jsonrpc":"2.0","result":[1]})", "[1]"},
      {R"({"result":7})", "7"},
      {R"({"id":1,"jsonrpc":"2.0"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"error":{"code":-32602,"message":"m"},"id":1,"jsonrpc":"2.0"})", std::nullopt},
      {R"({"error":null,"id":1,"jsonrpc":"2.0","result":1})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":1,"zzz":{"error":1}})", "1"},
      {R"({"id":1,"jsonrpc":"2.0","result":1,"result":2})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"result":1})", std::nullopt},  // not sorted
      {R"({"id":1,"jsonrpc":"2.0","result":1} )", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":1}x)", std::nullopt},
      {R"({"id":1.50,"jsonrpc":"2.0","result":1})", std::nullopt},
      {R"({"id":1,"jsonrpc":"2.0","result":1)", std::nullopt},
      {R"([{"result":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    std::optional<std::string_view> carried = written_result(c.envelope);
    EXPECT_EQ(carried ? std::optional<std::string>(std::string(*carried)) : std::nullopt, c.result);
    carried_as_tree(c.envelope);
  }
}

// ---- random values ----------------------------------------------------------------------------

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

double random_double(Rng& rng) {
  switch (pick(rng, 4)) {
    case 0: {  // any finite double, subnormals included
      for (;;) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) return d;
      }
    }
    case 1:  // a few decimals, as scores come
      return static_cast<double>(pick(rng, 2000000)) / std::pow(10.0, pick(rng, 9)) *
             (pick(rng, 2) ? 1 : -1);
    case 2:  // whole numbers held as doubles
      return std::pow(10.0, pick(rng, 25)) * static_cast<double>(pick(rng, 20));
    default:
      return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(pick(rng, 200)) - 150);
  }
}

std::string random_text(Rng& rng, bool key) {
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "0",
                                                  " ",
                                                  "~",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\t",
                                                  std::string(1, '\0'),
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xc3\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80",
                                                  "plain words"};
  std::string s;
  const std::size_t n = pick(rng, key ? 6 : 40);
  for (std::size_t i = 0; i < n; ++i) {
    // Keys stay free of what the writer escapes (such keys are left to the tree).
    const std::string& piece = pieces[pick(rng, pieces.size())];
    if (key && (piece == "\"" || piece == "\\" || static_cast<unsigned char>(piece[0]) < 0x20))
      continue;
    s += piece;
  }
  return s;
}

json::Value random_value(Rng& rng, int depth) {
  switch (pick(rng, depth > 6 ? 7 : 9)) {
    case 0:
      return nullptr;
    case 1:
      return pick(rng, 2) == 1;
    case 2:
      return static_cast<std::int64_t>(rng());
    case 3:
      return static_cast<std::uint64_t>(rng());
    case 4:
      return static_cast<std::int64_t>(pick(rng, 1000)) - 500;
    case 5:
      return random_double(rng);
    case 6:
      return random_text(rng, false);
    case 7: {
      json::Array a;
      for (std::size_t i = pick(rng, 5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json::Object o;
      for (std::size_t i = pick(rng, 6); i > 0; --i)
        o.set(random_text(rng, true), random_value(rng, depth + 1));
      return o;
    }
  }
}

TEST(McpResultText, WhatTheWriterWritesIsCarriedAsItIs) {
  Rng rng(20260101);
  for (int i = 0; i < 3000; ++i) {
    json::Object envelope;
    envelope.set("id", static_cast<std::int64_t>(i));
    envelope.set("jsonrpc", "2.0");
    envelope.set("result", random_value(rng, 0));
    const std::string text = json::write(envelope);
    SCOPED_TRACE(text);
    std::optional<std::string_view> carried = written_result(text);
    ASSERT_TRUE(carried);
    EXPECT_EQ(*carried, json::write(*envelope.find("result")));
  }
}

TEST(McpResultText, DamagedAnswersAreCarriedOnlyWhenTheTreeAgrees) {
  // Writer output with a byte replaced, removed or doubled: mostly not JSON, or not in the
  // writer's form; whatever is still carried must be what the tree makes of it.
  Rng rng(99);
  std::string bytes = "{}[],:\"\\01.e-+ \na\xff";
  bytes += '\0';
  for (int i = 0; i < 3000; ++i) {
    json::Object envelope;
    envelope.set("id", 1);
    envelope.set("jsonrpc", "2.0");
    envelope.set("result", random_value(rng, 0));
    std::string text = json::write(envelope);
    for (std::size_t damage = 1 + pick(rng, 2); damage > 0; --damage) {
      const std::size_t at = pick(rng, text.size());
      switch (pick(rng, 4)) {
        case 0:
          text[at] = bytes[pick(rng, bytes.size())];
          break;
        case 1: {  // a bracket, comma or colon swapped for another
          const std::size_t mark = text.find_first_of("{}[],:", at);
          if (mark != std::string::npos) text[mark] = "{}[],:"[pick(rng, 6)];
          break;
        }
        case 2:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
      }
    }
    SCOPED_TRACE(text);
    carried_as_tree(text);
  }
}

TEST(McpResultText, NumberNotationIsCarriedOnlyWhenWrittenAlike) {
  // Tokens of every shape: a carried one must be the tree's; every number the writer writes
  // must be carried.
  Rng rng(7);
  auto digits = [&](std::size_t n, bool lead) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i)
      d += static_cast<char>('0' + (i == 0 && lead ? 1 + pick(rng, 9) : pick(rng, 10)));
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string token = pick(rng, 3) == 0 ? "-" : "";
    token += pick(rng, 3) == 0 ? "0" : digits(1 + pick(rng, 20), true);
    if (pick(rng, 4) != 0) {
      std::string fraction =
          std::string(pick(rng, 3) == 0 ? pick(rng, 7) : 0, '0') + digits(1 + pick(rng, 18), false);
      if (pick(rng, 4) == 0) fraction += std::string(1 + pick(rng, 3), '0');
      token += "." + fraction;
    }
    if (pick(rng, 5) == 0) {
      token += pick(rng, 2) ? "e" : "E";
      token += std::vector<std::string>{"", "+", "-"}[pick(rng, 3)];
      token += digits(1 + pick(rng, 3), false);
    }
    SCOPED_TRACE(token);
    carried_as_tree(envelope_of("[" + token + "]"));
  }
  for (int i = 0; i < 20000; ++i) {
    std::string written;
    json::write_double(written, random_double(rng));
    SCOPED_TRACE(written);
    EXPECT_TRUE(carried_as_tree(envelope_of(written)));
  }
}

// ---- the text as a string literal ----------------------------------------------------------

std::string writer_literal(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string carried_literal(std::string_view s, std::string out = {}) {
  append_string_literal(out, s);
  return out;
}

TEST(McpResultText, StringLiteralsAreTheWritersBytes) {
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) texts.emplace_back(1, static_cast<char>(c));
  // Each byte to escape at each place around the 16-byte blocks.
  for (char special : {'"', '\\', '\n', '\0', '\x1f'})
    for (std::size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s[at] = special;
      texts.push_back(s);
      texts.push_back(s.substr(0, at + 1));
    }
  Rng rng(11);
  const std::string alphabet = "ab\"\\/\n\x01\x7f\xc3\xa9{}:,";
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (std::size_t n = pick(rng, 300); n > 0; --n) s += alphabet[pick(rng, alphabet.size())];
    texts.push_back(s);
  }
  // Long JSON texts: the quote count is summed across many blocks.
  std::string json_text;
  while (json_text.size() < (1 << 20)) json_text += R"({"score":0.99,"title":"A \"b\" c\\d"},)";
  texts.push_back(json_text);
  texts.push_back(std::string(70000, '"'));
  texts.push_back(std::string(70000, 'x') + "\n");
  for (const std::string& s : texts) {
    SCOPED_TRACE(s.substr(0, 50));
    EXPECT_EQ(carried_literal(s), writer_literal(s));
    EXPECT_EQ(carried_literal(s, "prefix,"), "prefix," + writer_literal(s));
  }
}

}  // namespace
