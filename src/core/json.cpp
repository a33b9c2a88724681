// The value tree: objects' members kept in key order, and the reading failure's text.
#include "core/json.hpp"

#include <algorithm>
#include <limits>

namespace zelk::json {

// The returned reference points into the member vector, so a later insertion can invalidate it.
Value& Object::set(std::string key, Value value) {
  // Keys that arrive in ascending order are appended without a search.
  if (members_.empty() || members_.back().key < key) {
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
  }
  // Finds the first key not less than the new one: either the equal key, whose value is replaced,
  // or the place where inserting keeps the order.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

const Value* Object::find(std::string_view key) const {
  // A provider's result item holds a handful of members: comparing lengths first settles most
  // of them without looking at a byte, cheaper than the string comparisons of a binary search.
  if (members_.size() <= 8) {
    for (const Member& m : members_)
      if (m.key.size() == key.size() && std::string_view(m.key) == key) return &m.value;
    return nullptr;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  // Casting const away is sound because this overload runs on a non-const object.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::append_sorted(std::string key, Value value) {
  // The order is not checked here. A misplaced key can still be found by the linear scan among up
  // to eight members, yet be missed by the binary search from the ninth on.
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::append_sorted(Member&& member) {
  members_.push_back(std::move(member));
}

void Object::reserve(std::size_t n) {
  members_.reserve(n);
}

bool Object::operator==(const Object& other) const {
  // Sorted unique keys make this comparison independent of the order in which members were set.
  return members_ == other.members_;
}

Value::Value(std::uint64_t u) {
  // Keeps one form per integer: variants holding different alternatives compare unequal, so 5 must
  // be Int whether it came in signed or unsigned.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(u);
  } else {
    v_ = u;
  }
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::UInt:
      return static_cast<double>(as_uint());
    default:
      // A value that is no number throws std::bad_variant_access here, so callers check is_number
      // first.
      return as_double();
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* v = find(key);
  // The pointer refers to the string inside the tree and lasts only as long as that member stays
  // in place.
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string Error::describe() const {
  std::string out;
  if (in_value) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace zelk::json
