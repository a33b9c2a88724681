// JSON for the wire: a value tree whose objects keep their members in ascending byte order of
// the keys, a reader whose errors carry the exact message, line and column the HTTP frame
// reports, and a compact writer with the system's string and number notation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"

namespace zelk::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// Text this module's writer produced (compact, the system's notation) standing for a value: a
// result mapped straight from a provider's text into its own (see write_list). The writer
// copies it as it is; the reader never makes one.
struct Written {
  std::string text;
  bool operator==(const Written&) const = default;
};

namespace detail {
class Reader;
}

// Object members, unique keys, sorted by key bytes (std::string comparison).
class Object {
 public:
  Object() = default;
  // Inserts or replaces (a later value for the same key wins).
  Value& set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const std::vector<Member>& members() const { return members_; }
  // Calls f(Value&) on each member's value in key order; the keys, and so the order, stay.
  template <class F>
  void for_each_value(F&& f);
  std::size_t size() const;  // defined below Member: clang needs it complete here
  bool empty() const;
  // Appends without a search; the caller guarantees the key is greater than every present key.
  void append_sorted(std::string key, Value value);
  void append_sorted(Member&& member);  // the same, moving a whole member in
  // Room for n members without reallocation (readers that know the count up front).
  void reserve(std::size_t n);
  bool operator==(const Object& other) const;

 private:
  friend class detail::Reader;  // builds members in place
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object, Written };

  // Defined below Member: clang instantiates the variant's constructors where they are written.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  // Non-negative integers that fit in int64 are held as Int; larger ones as UInt.
  Value(std::uint64_t u);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(Written w);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }    // fits in int64
  bool is_uint() const { return kind() == Kind::UInt; }  // above int64's range
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_written() const { return kind() == Kind::Written; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // Any number as a double.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Written& as_written() const { return std::get<Written>(v_); }

  // Member of an object value; nullptr when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // Member that is a string, or nullptr.
  const std::string* find_string(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  friend class detail::Reader;  // builds values in place
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object, Written>
      v_;
};

struct Member {
  Member() = default;
  // (Spelt out so that emplace_back(key, value) builds in place with every compiler; clang 14
  // has no parenthesised aggregate initialisation.)
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

template <class F>
void Object::for_each_value(F&& f) {
  for (Member& m : members_) f(m.value);
}

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(std::int64_t{i}) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(Written w) : v_(std::move(w)) {}

// A reading failure: `path` is the location of the value being read when reading stopped
// ("params.urls[2]", "[0]", or empty for the body as a whole), `message` the bare text
// ("EOF while parsing a value"), line and column as the frame reports them.
struct Error {
  std::string path;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // Whether reading stopped inside a member or element; the path text alone cannot tell when
  // it is a single member with an empty name.
  bool in_value = false;
  // "{path}: {message} at line {line} column {column}", without "{path}: " for the value as a
  // whole.
  std::string describe() const;
};

// Reads one JSON value (UTF-8, nesting at most 127 deep). With `whole`, only whitespace may
// follow it ("trailing characters" otherwise); without, whatever follows is never looked at.
Expected<Value, Error> parse(std::string_view text, bool whole = true);

struct Keep;

// A member that parse_kept builds: its name, and what it keeps of the member's value (null: all).
struct KeptMember {
  std::string_view name;
  const Keep* keep = nullptr;
};

// What parse_kept builds of a value, for a reader that looks at only a few members of a large
// text. Of an object it keeps only the members named (none, when the list is empty), of an
// array each element as `elements` says (null: in full). A value of another kind than the one
// described is built in full, exactly as parse builds it.
struct Keep {
  Value::Kind kind = Value::Kind::Object;  // Object or Array
  std::span<const KeptMember> members{};   // an object's kept members, names unique
  const Keep* elements = nullptr;          // an array's
};

// Reads the text exactly as parse(text) does (the same checks, errors, nesting limit and
// trailing characters) but builds only what `keep` describes; everything else is checked and
// passed over without being built. Kept objects hold their kept members as parse's objects do:
// in key order, the last of equal keys. A null `keep` builds everything.
Expected<Value, Error> parse_kept(std::string_view text, const Keep* keep);

// One field of the items write_list makes: the item's key and the element member it is read
// from.
struct ListField {
  std::string_view key;     // item key; a list names its fields in ascending key order
  std::string_view member;  // element member, matched exactly
  // An object found in the member stands for its own `name` member (SerpApi's news `source`).
  bool name_of_object = false;
  // The member's number as a double, 0.0 for anything else; without it, the member's string,
  // "" for anything else.
  bool number = false;
};

// A list of records read straight from the text of an object, never built as a tree: appends
// to `out` the compact text of an array with one item per element of the object's array
// member `member` (the last of that name), in order. Every item has every field's key; each
// field is what the element's member (the last of that name) holds, as ListField says, or its
// default when the element is no object or lacks it. Anything but an object holding an array
// there gives []. The text is checked exactly as parse(text) checks it: false, with `out`
// unchanged, exactly when parse(text) fails.
bool write_list(std::string_view text, std::string_view member, std::span<const ListField> fields,
                std::string& out);

// Compact text: no blanks, members in key order, the system's escapes and number notation.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);
// A JSON string literal for s (quotes included), with the system's escapes.
void write_string(std::string& out, std::string_view s);
// A double in the system's notation (1.0, 100.0, 1e+16, 1.5e-7, shortest round-trip digits).
void write_double(std::string& out, double d);

}  // namespace zelk::json
