// The JSON reading machinery shared by json::parse and the request decoder: a cursor over the
// input bytes whose every failure records the message, the position rule of the wire format
// (at the cursor, or one past it for a byte that was only looked at) and the member path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_scan.hpp"

namespace zelk::json::detail {

// A number as read: unsigned, negative integer or double, before it becomes a Value.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Double } kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// One step of the path to the value being read: a member name or an array index.
struct Segment {
  const std::string* key = nullptr;  // null for an index or a member on the reader's stack
  std::size_t index = 0;  // the array index, or the member's position on the reader's stack
  bool stacked = false;   // a member whose key lives on the reader's stack (which may move)
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}
  // A reader of `text` whose cursor starts at `from`.
  Reader(std::string_view text, std::size_t from) : Reader(text) { i_ = from; }

  // Skips blanks; the next byte, or -1 at the end of the input.
  int ws() {
    while (i_ < n_) {
      unsigned char c = s_[i_];
      if (!is_blank(c)) return c;
      ++i_;
    }
    return -1;
  }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::size_t size() const { return n_; }

  // Any JSON value into `out`, nesting checked, members and elements tracked in the path. With
  // `keep`, only what it describes is built (see json::Keep) and the rest is only checked: a
  // failure there is the same message at the same place, but its path stops short of it.
  bool value(Value& out, const Keep* keep = nullptr);
  // The array json::write_list appends for the value (see there), checked as value() checks it.
  bool list(std::string_view member, std::span<const ListField> fields, std::string& out);
  // The rest of a string whose opening quote was eaten, escapes decoded and UTF-8 checked.
  bool string(std::string& out);
  // A literal whose first letter was eaten.
  bool ident(const char* rest);
  // The digits of a number whose sign (if any) was eaten.
  bool number(bool positive, Number& out);
  // After a value that is not of the wanted kind was peeked: reads it (scalars only) and fails
  // with "invalid type: {what}, expected {expected}" positioned where reading stopped.
  bool invalid_type(std::string_view expected);

  // The punctuation of an object whose '{' was eaten, up to and including its '}': for each
  // member, `key()` reads the key (its opening quote eaten) and `value()` the value after the
  // colon. Every reader of objects walks them here, so the separators fail alike everywhere.
  template <class Key, class Val>
  bool members(Key&& key, Val&& value);
  // The same for an array whose '[' was eaten: `element(index, c)` reads each element, its
  // first byte `c` peeked. An array of at most `limit` elements (a record in positional form)
  // accepts nothing but its end after the last one: "trailing characters" otherwise.
  template <class Element>
  bool elements(Element&& element, std::size_t limit = SIZE_MAX);

  // Entering an array or object (the cursor at its bracket): false once nesting is too deep.
  bool enter() {
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  void push_key(const std::string* key) { path_.push_back({key, 0, false}); }
  void push_index(std::size_t i) { path_.push_back({nullptr, i, false}); }
  void pop() { path_.pop_back(); }

  // Failure raised by a byte just consumed: positioned at the cursor.
  bool fail(const char* message) { return fail_at(message, i_); }
  // Failure raised by a byte only peeked at: positioned one past the cursor (capped at the end).
  bool fail_peek(const char* message) { return fail_at(message, i_ + 1 < n_ ? i_ + 1 : n_); }
  bool fail_at(std::string message, std::size_t at);
  // A failure of shape rather than syntax (a wrong type, a missing member), at the cursor.
  bool fail_data(std::string message) {
    data_ = true;
    return fail_at(std::move(message), i_);
  }
  bool data_error() const { return data_; }
  Error take_error() { return std::move(error_); }

 private:
  // The bytes of a key or string as read: a stretch of the input, or of text_ when escapes had
  // to be decoded (or the literal is faulty and was read again for its error).
  struct Text {
    std::size_t at = 0;
    std::size_t size = 0;
    bool decoded = false;
  };
  // A member or element read but not yet placed in its container. Containers are built in full
  // as they close and wait in built_, as do strings that had escapes; everything else waits
  // here as plain data, so the stack is cheap to grow and to empty, and each value is made
  // once, in its final place.
  struct Item {
    Text key;                // members only
    std::uint32_t lead = 0;  // the key's first bytes, for sorting
    Value::Kind kind = Value::Kind::Null;
    bool parked = false;  // the value waits in built_
    Text text;            // a String not parked
    union {
      bool b;
      std::int64_t i = 0;
      std::uint64_t u;
      double d;
      std::size_t built;  // parked: the position in built_
    };
  };

  std::string_view view(const Text& t) const;
  // The rest of a string whose opening quote was eaten, as Text (see string() for the rules).
  bool text(Text& out);
  // The same when the literal is plain, well-formed bytes up to its closing quote, used where
  // they lie; false, with nothing read, otherwise.
  bool plain_text(Text& out);
  // Any value, its first byte `c` peeked; an array or object is built (as `keep` says) and
  // parked in built_.
  bool item(int c, Item& out, const Keep* keep = nullptr);
  // A value that is not an array or object, its first byte `c` peeked.
  bool scalar(int c, Item& out);
  // Makes the value of `item` in `out`, which holds null.
  void place(const Item& item, Value& out);
  // The rest of an array whose '[' was eaten, each element as `each` says (null: in full).
  bool array(Array& out, const Keep* each);
  // The rest of an object whose '{' was eaten: only the members `keep` names (null: all).
  bool object(Object& out, const Keep* keep);
  // Any value checked as value() checks it, failing with the same message at the same place,
  // but nothing built and nothing of it added to the path.
  bool skip();
  // What one element member holds for list(): its string, its number, the string `name` of
  // an object (when a field wants it), or something else.
  struct Slot {
    enum class Kind : std::uint8_t { Other, String, Number, Named } kind = Kind::Other;
    Text text;  // String and Named
    double d = 0;
  };
  // An object whose '{' is next, nesting counted: for each member, `name(std::string_view)` is
  // given the member's name (decoded, and valid only during the call) and `value()` reads the
  // value after the colon.
  template <class Name, class Val>
  bool named_members(Name&& name, Val&& value);
  // One element of a list, its first byte `c` peeked, written as an item of `fields`; `slots`
  // has room for one per field.
  bool list_item(int c, std::span<const ListField> fields, Slot* slots, std::string& out);
  // A member's value into `slot`, checked as skip() checks it; an object's `name` is looked
  // for only when `name_wanted`.
  bool list_value(bool name_wanted, Slot& slot);
  // The text of a string read by text(), appended as a literal in the writer's notation.
  void write_text(const Text& t, std::string& out) const;
  // The rest of a string whose opening quote was eaten, checked as string() checks it.
  bool skip_string();
  // The rest of a number after its integer part: `int_digits` digits from `start` (0 for a
  // zero), worth `digits`, which is meaningful while there are at most 19 of them.
  bool fraction_exponent(bool positive, std::size_t start, std::size_t int_digits, bool zero,
                         std::uint64_t digits, Number& out);
  // string() and skip_string(): `out` takes the decoded bytes, or discards them.
  template <class Out>
  bool read_string(Out& out);
  template <class Out>
  bool escape(Out& out);
  bool hex4(unsigned& out);

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  bool data_ = false;
  std::vector<Segment> path_;
  // Members and elements of the open arrays and objects, each container made once at its final
  // size when it closes, and what they refer to: finished containers and decoded strings.
  std::vector<Item> elements_;
  std::vector<Item> members_;
  std::vector<Value> built_;
  std::string text_;
  std::vector<std::uint32_t> order_;  // scratch for sorting one object's members
  Error error_;
};

template <class Key, class Val>
bool Reader::members(Key&& key, Val&& value) {
  for (bool first = true;; first = false) {
    int c = ws();
    if (c == '}') {
      eat();
      return true;
    }
    if (c < 0) return fail_peek("EOF while parsing an object");
    if (!first) {
      if (c != ',') return fail_peek("expected `,` or `}`");
      eat();
      c = ws();
    }
    if (c != '"') {
      if (c == '}') return fail_peek("trailing comma");
      if (c < 0) return fail_peek("EOF while parsing a value");
      return fail_peek("key must be a string");
    }
    eat();
    if (!key()) return false;
    c = ws();
    if (c != ':') return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
    eat();
    if (!value()) return false;
  }
}

template <class Element>
bool Reader::elements(Element&& element, std::size_t limit) {
  for (std::size_t index = 0;; ++index) {
    int c = ws();
    if (c == ']') {
      eat();
      return true;
    }
    if (c < 0) return fail_peek("EOF while parsing a list");
    if (index == limit) {
      if (c != ',') return fail_peek("trailing characters");
      eat();
      return fail_peek(ws() == ']' ? "trailing comma" : "trailing characters");
    }
    if (index > 0) {
      if (c != ',') return fail_peek("expected `,` or `]`");
      eat();
      c = ws();
      if (c == ']') return fail_peek("trailing comma");
      if (c < 0) return fail_peek("EOF while parsing a value");
    }
    if (!element(index, c)) return false;
  }
}

// Appends the double in the writer's notation (shared with error texts that quote numbers).
void append_double(std::string& out, double d);

}  // namespace zelk::json::detail
