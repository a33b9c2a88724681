#include "core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "support/label.hpp"

namespace zelk::json {
namespace {

// --- reading values ---------------------------------------------------------------------------

struct ReadCase {
  std::string text;
  std::string written;  // the value written back compactly
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << zelk::test::label(c.text);
}

class ReadValues : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadValues, ReadsAndWritesBack) {
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  EXPECT_EQ(write(*v), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Json, ReadValues,
    testing::Values(
        ReadCase{" null ", "null"}, ReadCase{"[true,false]", "[true,false]"},
        ReadCase{"{\"b\":1,\"a\":2,\"B\":3}", "{\"B\":3,\"a\":2,\"b\":1}"},
        ReadCase{"{\"a\":1,\"a\":{\"x\":2},\"a\":3}", "{\"a\":3}"},
        ReadCase{"{\"k\":{\"z\":1,\"y\":2}}", "{\"k\":{\"y\":2,\"z\":1}}"},
        ReadCase{"[0,-1,9223372036854775807,9223372036854775808,18446744073709551615]",
                 "[0,-1,9223372036854775807,9223372036854775808,18446744073709551615]"},
        ReadCase{"[-9223372036854775808,-9223372036854775809,18446744073709551616]",
                 "[-9223372036854775808,-9.223372036854776e+18,1.8446744073709552e+19]"},
        ReadCase{"[-0,0.0,-0.0,-0e0,1E2,1e+2,25e-1,0.1,1e-400,-1e-400,0e999999999999]",
                 "[0,0.0,-0.0,-0.0,100.0,100.0,2.5,0.1,0.0,-0.0,0.0]"},
        ReadCase{"[1.7976931348623157e308,5e-324,2.2250738585072014e-308]",
                 "[1.7976931348623157e+308,5e-324,2.2250738585072014e-308]"},
        // Correct rounding of a long mantissa (halfway cases need the full digit string).
        ReadCase{"9007199254740993", "9007199254740993"},
        ReadCase{"9007199254740993.0", "9007199254740992.0"},
        ReadCase{"0.30000000000000004441", "0.30000000000000004"},
        ReadCase{"123456789012345678901234567890", "1.2345678901234568e+29"},
        ReadCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u00e9\\u20AC\\ud83d\\ude00\"",
                 "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001é€😀\""},
        ReadCase{"\"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80\"",
                 "\"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80\""},
        ReadCase{"{\"\\u0061\":1,\"a\":2}", "{\"a\":2}"},
        // Keys alike in their first bytes, shorter than four bytes, empty, holding NUL or bytes
        // above 0x7F (which sort after ASCII).
        ReadCase{"{\"abcdz\":1,\"abcda\":2,\"abc\":3,\"\":4,\"ab\\u0000\":5,\"ab\":6}",
                 "{\"\":4,\"ab\":6,\"ab\\u0000\":5,\"abc\":3,\"abcda\":2,\"abcdz\":1}"},
        ReadCase{"{\"\\u00e9\":1,\"z\":2,\"\\u00e8\":3}",
                 "{\"z\":2,\"\xC3\xA8\":3,\"\xC3\xA9\":1}"},
        // Keys and strings with escapes in nested objects, sorted with plain ones.
        ReadCase{"{\"b\\u0041\":{\"z\\u0042\":1,\"y\":\"\\u0043\",\"x\":[\"q\\n\",\"r\"]},"
                 "\"a\\u0041\":2,\"aB\":3}",
                 "{\"aA\":2,\"aB\":3,\"bA\":{\"x\":[\"q\\n\",\"r\"],\"y\":\"C\",\"zB\":1}}"},
        ReadCase{"{\"abcdef\":1,\"abcdeg\":2,\"abcdef\":3,\"abcd\":[{\"y\":1,\"x\":2}]}",
                 "{\"abcd\":[{\"x\":2,\"y\":1}],\"abcdef\":3,\"abcdeg\":2}"}));

// Objects read out of order, on both sides of the reader's small-object sort: members in key
// order, and of equal keys the one read last, wherever the duplicates stand.
TEST(Json, LargeObjectsSortAndKeepTheLastOfEqualKeys) {
  for (int count : {20, 33, 100}) {
    std::string text = "{";
    std::map<std::string, std::string> expected;
    auto add = [&](const std::string& key, const std::string& value) {
      if (text.size() > 1) text += ',';
      text += "\"" + key + "\":" + value;
      expected[key] = value;
    };
    for (int i = count - 1; i >= 0; --i) add("k" + std::to_string(1000 + i), std::to_string(i));
    add("k1005", "\"again\"");
    add("k1000", "[1]");
    add("k1005", "\"last\"");
    text += '}';
    std::string written = "{";
    for (const auto& [key, value] : expected) {
      if (written.size() > 1) written += ',';
      written += "\"" + key + "\":" + value;
    }
    written += '}';
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().describe();
    EXPECT_EQ(write(*v), written) << count;
  }
}

TEST(Json, NumberKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  const Case cases[] = {{"9223372036854775807", Value::Kind::Int},
                        {"9223372036854775808", Value::Kind::UInt},
                        {"-9223372036854775808", Value::Kind::Int},
                        {"-9223372036854775809", Value::Kind::Double},
                        {"18446744073709551616", Value::Kind::Double},
                        {"1.0", Value::Kind::Double},
                        {"1e0", Value::Kind::Double},
                        {"-0", Value::Kind::Int},  // the integer 0
                        {"-0.0", Value::Kind::Double}};
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("-0")->as_int(), 0);
  EXPECT_TRUE(std::signbit(parse("-0.0")->as_double()));
}

// A number with a fraction or exponent reads as the double std::from_chars makes of its text,
// bit for bit: short significands and long ones, on both sides of 2^53 and of the exactly held
// powers of ten (up to 1e22), plus a sweep of generated numbers around those limits.
TEST(Json, ReadsDoublesAsFromChars) {
  std::vector<std::string> texts = {"0.99",
                                    "0.977000",
                                    "1.5e3",
                                    "123.456e-5",
                                    "4.35",
                                    "0.1",
                                    "0.3",
                                    "2.675",
                                    "100e-2",
                                    "0.0000001",
                                    "-0.0",
                                    "-2.5e-3",
                                    "1e22",
                                    "1e23",
                                    "1e-22",
                                    "1e-23",
                                    "0.1e-21",
                                    "10e21",
                                    "1.0e22",
                                    "9007199254740991.0",
                                    "9007199254740992e-22",
                                    "9007199254740993e-22",
                                    "9007199254740992e22",
                                    "9007199254740993e22",
                                    "9007199254740993.0",
                                    "900719925474099.3",
                                    "1234567890123456789e3",
                                    "12345678901234567890e-3",
                                    "0.00000000000000000000000000001",
                                    "1.7976931348623157e308",
                                    "2.2250738585072014e-308",
                                    "4.9e-324",
                                    "123456789012345678e-5",
                                    "0.1234567890123456789",
                                    "1e0",
                                    "0e5",
                                    "0.5e0"};
  // Generated: 1 to 20 digits, a point somewhere or none, an exponent from -30 to 30.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string digits;
    const std::uint64_t count = 1 + next(20);
    for (std::uint64_t d = 0; d < count; ++d) digits += static_cast<char>('0' + next(10));
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    std::string text = digits;
    const std::uint64_t point = next(digits.size() + 1);
    if (point > 0 && point < digits.size()) text.insert(point, ".");
    text += "e" + std::to_string(static_cast<int>(next(61)) - 30);
    texts.push_back((i % 2 ? "-" : "") + text);
  }
  for (const std::string& text : texts) {
    double expected = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_EQ(r.ec, std::errc()) << text;
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().describe();
    ASSERT_TRUE(v->is_double()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_double()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

TEST(Json, PartialReadLeavesTheRestUnread) {
  auto v = parse("[1] ][ garbage", false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), "[1]");
  EXPECT_EQ(parse("[1] ][", true).error().describe(), "trailing characters at line 1 column 5");
}

// --- reading errors ---------------------------------------------------------------------------

struct ErrorCase {
  std::string text;
  std::string described;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << zelk::test::label(c.text);
}

class ReadErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, ReportsMessageAndPosition) {
  auto v = parse(GetParam().text);
  ASSERT_FALSE(v.has_value()) << GetParam().text;
  EXPECT_EQ(v.error().describe(), GetParam().described) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Json, ReadErrors,
    testing::Values(
        // End of input: positions sit at the end.
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"{\"a\":", "a: EOF while parsing a value at line 1 column 5"},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        ErrorCase{"\"\\u00", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        ErrorCase{"tr", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        // Faults in consumed bytes sit after them; faults in peeked bytes one further.
        ErrorCase{"x", "expected value at line 1 column 1"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ErrorCase{"[1] x", "trailing characters at line 1 column 5"},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"nulL", "expected ident at line 1 column 4"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"-a", "invalid number at line 1 column 2"},
        ErrorCase{"1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"1ex", "invalid number at line 1 column 3"},
        ErrorCase{"1e400", "number out of range at line 1 column 5"},
        ErrorCase{"-1e400", "number out of range at line 1 column 6"},
        ErrorCase{"[1e99999999999]", "[0]: number out of range at line 1 column 13"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\u12x4\"", "invalid escape at line 1 column 7"},
        ErrorCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at "
                  "line 1 column 3"},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        // Encoding faults are reported after the closing quote, escapes and all.
        ErrorCase{"\"\xFF\\n\"", "invalid unicode code point at line 1 column 5"},
        ErrorCase{"\"" + std::string(20, 'x') + "\xFF" + std::string(20, 'x') + "\"",
                  "invalid unicode code point at line 1 column 43"},
        ErrorCase{"[\"ok\",\n  \"\xC3\"]", "[1]: invalid unicode code point at line 2 column 5"},
        ErrorCase{"\"\xC3\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a "
                  "string at line 1 column 3"},
        // Lines count newlines before the stopping point, columns the bytes after the last.
        ErrorCase{"{\n\"a\":\n  [1,\n   tru]}", "a[1]: expected ident at line 4 column 7"},
        // Keys with escapes name the path, also after a nested object read its own.
        ErrorCase{"{\"x\":{\"\\u0062\":1},\"k\\u0065y\":{\"i\\u0064\":[1,{\"z\":nul}]}}",
                  "key.id[1].z: expected ident at line 1 column 52"},
        ErrorCase{"{\"k\":{\"l\":[0,{\"m\":x}]}}",
                  "k.l[1].m: expected value at line 1 column 19"}));

TEST(Json, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

// --- writing ------------------------------------------------------------------------------------

TEST(Json, WritesDoubles) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {{1.0, "1.0"},
                        {100.0, "100.0"},
                        {0.0, "0.0"},
                        {-0.0, "-0.0"},
                        {1.5, "1.5"},
                        {-2.25, "-2.25"},
                        {0.1, "0.1"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e+16"},
                        {1.2345e20, "1.2345e+20"},
                        {123456789012345.6, "123456789012345.6"},
                        {-5942736479622170.0, "-5942736479622170.0"},
                        {1e-5, "0.00001"},
                        {1.25e-5, "0.0000125"},
                        {1e-6, "1e-6"},
                        {1.5e-7, "1.5e-7"},
                        {1e-7, "1e-7"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {HUGE_VAL, "null"},
                        {std::nan(""), "null"}};
  for (const Case& c : cases) {
    std::string out;
    write_double(out, c.d);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(Json, WritesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {{"", "\"\""},
                        {"plain/text", "\"plain/text\""},
                        {"\"q\" \\b", "\"\\\"q\\\" \\\\b\""},
                        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
                        {"\x7f caf\xC3\xA9 \xE2\x80\xA8", "\"\x7f caf\xC3\xA9 \xE2\x80\xA8\""},
                        // Long enough for the wide scanning path, with a fault after it.
                        {std::string(40, 'x') + "\n" + std::string(17, 'y'),
                         "\"" + std::string(40, 'x') + "\\n" + std::string(17, 'y') + "\""}};
  for (const Case& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Json, WritesCompactValuesInKeyOrder) {
  Object inner;
  inner.set("z", Value(nullptr));
  inner.set("a", Value(Array{Value(1), Value(std::uint64_t{18446744073709551615u}),
                             Value(std::int64_t{-3}), Value(true)}));
  Object outer;
  outer.set("outer", Value(std::move(inner)));
  outer.set("b", Value("s"));
  EXPECT_EQ(write(Value(std::move(outer))),
            "{\"b\":\"s\",\"outer\":{\"a\":[1,18446744073709551615,-3,true],\"z\":null}}");
}

TEST(Json, WrittenTextReadsBackEqual) {
  const char* text =
      "{\"a\":[1,-2,3.5,-0.0,1e-7,1.2345e+20,\"x\\u0001\\n\\\"\xC3\xA9\"],"
      "\"b\":{\"c\":null,\"d\":true,\"e\":18446744073709551615},\"f\":\"\"}";
  auto first = parse(text);
  ASSERT_TRUE(first.has_value());
  auto second = parse(write(*first));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(write(*first), write(*second));
}

// --- value tree -------------------------------------------------------------------------------

TEST(Json, ObjectKeepsKeysSortedAndUnique) {
  Object o;
  for (const char* k : {"m", "b", "z", "b", "a", "\xC3\xA9", "Z"}) o.set(k, Value(k));
  std::vector<std::string> keys;
  for (const Member& m : o.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "m", "z", "\xC3\xA9"}));
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("q"), nullptr);
  Value v(std::move(o));
  EXPECT_EQ(*v.find_string("m"), "m");
  EXPECT_EQ(Value(3).find("m"), nullptr);
  EXPECT_EQ(Value(std::uint64_t{5}).kind(), Value::Kind::Int);
  EXPECT_DOUBLE_EQ(Value(std::uint64_t{1} << 63).to_double(), 9223372036854775808.0);
}

TEST(Json, DescribePrefixesThePathOfAValue) {
  EXPECT_EQ((Error{"", "trailing comma", 2, 7}).describe(), "trailing comma at line 2 column 7");
  EXPECT_EQ((Error{"params.urls[2]", "expected value", 1, 9, true}).describe(),
            "params.urls[2]: expected value at line 1 column 9");
  // A member named "" at the top: its path is empty text, but still a path.
  EXPECT_EQ((Error{"", "expected ident", 1, 4, true}).describe(),
            ": expected ident at line 1 column 4");
  auto error = parse("{\"\":tru}");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().describe(), ": expected ident at line 1 column 8");
}

// --- lossy decoding -----------------------------------------------------------------------------

TEST(Json, LossyUtf8ReplacesMaximalInvalidSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},  // truncated four-byte sequence: one replacement
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xE2\x82"
       "b",
       r + "b"},
      {"\xC0\x80", r + r},                  // overlong lead bytes are never valid
      {"\xE0\x80\x80", r + r + r},          // second byte below the allowed range
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
      {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},
      {std::string("\0\x7F", 2), std::string("\0\x7F", 2)}};
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // The same validator decides elsewhere (environment texts): valid exactly when unchanged.
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace zelk::json
